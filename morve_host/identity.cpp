#include "morve_host/identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace morve_host {

namespace {

// The first line of a small file, without trailing NULs, blanks and line ends.
std::optional<std::string> first_line(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\0' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> resolved(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

// dpkg's lists of package "name" or "name:arch" that hold one of `paths`.
std::optional<std::string> owner(const std::string &info_dir,
                                 const std::vector<std::string> &paths) {
    struct Closer {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir(opendir(info_dir.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    const std::string suffix = ".list";
    while (const dirent *e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string list_path = info_dir;
        list_path += '/';
        list_path += name;
        std::ifstream list(list_path);
        for (std::string line; std::getline(list, line);) {
            for (const std::string &p : paths) {
                if (line == p) {
                    return name.substr(0, name.size() - suffix.size());
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

BoardIdentity read_board(const std::optional<std::string> &given) {
    BoardIdentity b;
    b.mac = first_line("/sys/class/net/wlan0/address");
    b.machine_id = first_line("/etc/machine-id");
    b.serial = first_line("/proc/device-tree/serial-number");
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') {
        b.hostname = std::string(host.data());
    }
    b.id = given ? given : b.mac;
    return b;
}

std::string new_run_id() {
    std::array<unsigned char, 16> u{};
    size_t got = 0;
    while (got < u.size()) {
        const ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
        if (n <= 0) {
            // Without the kernel's generator no run can be told apart: stop.
            std::perror("morve-host: getrandom");
            std::abort();
        }
        got += static_cast<size_t>(n);
    }
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
    std::string text;
    char pair[3];
    for (size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(pair, sizeof pair, "%02x", u[i]);
        text += pair;
    }
    return text;
}

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::optional<std::string> package_version(const std::string &file, const std::string &dpkg_dir) {
    std::vector<std::string> paths{file};
    if (const auto real = resolved(file); real && *real != file) {
        paths.push_back(*real);
    }
    const auto package = owner(dpkg_dir + "/info", paths);
    if (!package) {
        return std::nullopt;
    }
    const size_t colon = package->find(':');
    const std::string name = package->substr(0, colon);
    const std::string arch = colon == std::string::npos ? "" : package->substr(colon + 1);

    // Paragraphs of "Field: value" lines; continuation lines begin with a blank.
    std::ifstream status(dpkg_dir + "/status");
    std::string pkg, pkg_arch, state, version;
    auto matches = [&] {
        return pkg == name && (arch.empty() || pkg_arch == arch) && state.size() >= 10 &&
               state.compare(state.size() - 10, 10, " installed") == 0 && !version.empty();
    };
    for (std::string line; std::getline(status, line);) {
        if (line.empty()) {
            if (matches()) {
                return version;
            }
            pkg.clear();
            pkg_arch.clear();
            state.clear();
            version.clear();
            continue;
        }
        const size_t sep = line.find(": ");
        if (sep == std::string::npos || line[0] == ' ') {
            continue;
        }
        const std::string field = line.substr(0, sep);
        const std::string value = line.substr(sep + 2);
        if (field == "Package") {
            pkg = value;
        } else if (field == "Architecture") {
            pkg_arch = value;
        } else if (field == "Status") {
            state = value;
        } else if (field == "Version") {
            version = value;
        }
    }
    if (matches()) {
        return version;
    }
    return std::nullopt;
}

} // namespace morve_host
