// Running the console binary from a test on the board, and the texts it
// writes of its own.
#pragma once

#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace console_test {

inline const std::string kMenu = " option for test action:\n"
                                 "    option  test-action\n"
                                 "      1 --- open wifi\n"
                                 "      2 --- scan AP\n"
                                 "      3 --- show AP BSSID only\n"
                                 "      4 --- close wifi\n"
                                 "      5 --- show AP SSID and RSSI\n"
                                 "      6 --- show AP SSID and Freq\n"
                                 "      7 --- show AP BSSID and Freq and RSSI\n"
                                 "      8 --- show AP All Info\n"
                                 "      9 --- wifi ap type check\n"
                                 "      h --- help info\n"
                                 "      q --- quit/exit\n"
                                 "\n";
inline const std::string kPress = "press Enter to continue.";
inline const std::string kPrompt = "Please input command: ";
inline const std::string kInvalid = "invalid input!\n";

// The console's command line on this board (through the emulator in a cross
// build).
std::vector<std::string> console_argv();

// The console on a board of its own, made by board-run from this one, with
// `library` at the board's library path ("" for none at all).
std::vector<std::string> nested_console_argv(const std::string &library);

// One whole run: `input` written at once, then the end of input.
struct Session {
    board::Result result;
    int pid; // the console's process id on this board
};
Session run(const std::vector<std::string> &argv, const std::string &input);

} // namespace console_test
