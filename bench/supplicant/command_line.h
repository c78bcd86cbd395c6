// The daemon's command line, as the library starts it:
//   wpa_supplicant -s -dd -Dnl80211 -iwlan0 -C /var/run/wpa_supplicant/
// -i and -C are required (no -C, no control socket); -s, -d, -D, -B and -c are
// accepted and change nothing. The interface must exist, as for the real daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Options {
    std::string interface;   // -i
    std::string ctrl_dir;    // -C, trailing slashes removed
    std::string driver;      // -D
    std::string config_file; // -c, accepted and not read
    int debug_level = 0;     // one per -d
    bool use_syslog = false; // -s
    bool background = false; // -B, accepted; the stand-in always stays in front
};

// Parses argv with getopt. On a bad command line prints the usage to stderr
// and returns nothing, with the status the real daemon exits with in
// `*usage_status`: 0 for an unknown option (it only shows the usage), 255
// when -i or -C is missing or wrong.
std::optional<Options> parse_command_line(int argc, char **argv, int *usage_status);

std::vector<std::string> argv_strings(int argc, char **argv);

} // namespace standin
