/*
 * Builds the command lines that start the console, directly or on a nested board, and runs one
 * with its whole input to a finished result.
 */
#include "tests/console/console_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "console_build.h"

namespace console_test {

std::vector<std::string> console_argv() {
    return console_build::console_argv;
}

std::vector<std::string> nested_console_argv(const std::string &library) {
    const char *board_run = std::getenv("BOARD_RUN");
    EXPECT_NE(board_run, nullptr) << "BOARD_RUN unset: not running under board-run";
    // EXPECT_NE does not return on failure, so a null must not reach the std::string constructor
    // here.
    std::vector<std::string> argv{board_run != nullptr ? board_run : "board-run"};
    if (!library.empty()) {
        argv.insert(argv.end(), {"--lib", library, "--"});
    } else {
        // A board without --lib sees its host's /usr/lib, this board's library
        // included: cover the library's folder there.
        argv.insert(argv.end(), {"--", "/bin/sh", "-c",
                                 "[ ! -d /usr/lib/quillon ] || mount -n -t tmpfs no-library "
                                 "/usr/lib/quillon && exec \"$@\"",
                                 "sh"});
    }
    // With no library, these words follow "sh", which becomes $0, so "$@" is exactly the console's
    // command.
    for (const std::string &arg : console_argv()) {
        argv.push_back(arg);
    }
    return argv;
}

Session run(const std::vector<std::string> &argv, const std::string &input) {
    board::Spawned console(argv);
    console.write_input(input);
    // Read first, because the braces below evaluate finish() before the second member.
    const int pid = console.pid();
    return {console.finish(), pid};
}

} // namespace console_test
