// Whether a board's process has ended, for the station's tests.
#pragma once

#include <fstream>
#include <string>

namespace station_test {

// Gone, or a zombie no one will run again.
inline bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) == "Z";
}

} // namespace station_test
