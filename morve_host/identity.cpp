#include "morve_host/identity.h"

#include "files/read_whole.h"
#include "record/time.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>

namespace morve_host {

namespace {

// The first line of a small file, without trailing NULs, blanks and line ends.
std::optional<std::string> first_line(const std::string &path) {
    files::ReadRules rules;
    rules.most = 4096;
    std::string line;
    if (files::read_whole(path, line, rules) != 0) {
        return std::nullopt;
    }
    line.resize(std::min(line.size(), line.find('\n')));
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

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
    return rec::utc_text(t);
}

} // namespace morve_host
