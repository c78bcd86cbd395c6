#include "record/run_id.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace rec {

std::optional<std::string> new_run_id() {
    std::array<unsigned char, 16> u{};
    std::size_t got = 0;
    while (got < u.size()) {
        const ssize_t n = getrandom(u.data() + got, u.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        std::snprintf(pair, sizeof pair, "%02x", u[i]);
        text += pair;
    }
    return text;
}

bool is_run_id(const std::string &t) {
    if (t.size() != 36)
        return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

} // namespace rec
