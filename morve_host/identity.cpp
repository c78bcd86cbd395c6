/*
 * Gathers what identifies a run: the board's addresses, serial and host name, a random run id and
 * UTC timestamps. The board's facts come from one-line system files through one shared reader, and
 * a fact that cannot be read stays unset instead of failing the run. Only the run id has no
 * fallback: without random bytes the process stops.
 */
#include "morve_host/identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace morve_host {

namespace {

// The first line of a small file, without trailing NULs, blanks and line ends.
std::optional<std::string> first_line(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    // getline has already dropped the newline; this takes off the NUL that ends a device-tree
    // string. A file with nothing else left counts as absent.
    while (!line.empty() && (line.back() == '\0' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

} // namespace

BoardIdentity read_board(const std::optional<std::string> &given) {
    BoardIdentity b;
    b.mac = first_line("/sys/class/net/wlan0/address");
    b.machine_id = first_line("/etc/machine-id");
    b.serial = first_line("/proc/device-tree/serial-number");
    std::array<char, HOST_NAME_MAX + 1> host{};
    // One byte less than the buffer is offered, so the last zero stays as terminator even if the
    // name is cut.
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
    // Sets the version nibble to 4 and, below, the top two bits to 10: 0xAB becomes 0x4B, 0xFF
    // becomes 0xBF.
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

} // namespace morve_host
