// The one way the host and the station start a process: fork and exec, no
// shell, nothing between them but async-signal-safe calls (a station has
// threads), and a failed exec told by its errno rather than guessed from an
// exit status.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

namespace spawn {

struct Child {
    // The words the program gets.
    std::vector<std::string> argv;
    // The file run, a path (no PATH search); argv[0] when empty.
    std::string program;
    // The child's whole environment: nothing of the caller's comes along.
    std::vector<std::string> env;
    // What its descriptors 0, 1 and 2 become; -1 is /dev/null. The caller
    // keeps its own copies. No other descriptor of the caller is handed on.
    std::array<int, 3> fds{-1, -1, -1};
    // A process group of its own, led by the child: signalling the group
    // reaches all it starts, and Ctrl-C at the caller's terminal does not.
    bool own_group = false;
    // SIGKILL when the thread that starts it ends, the caller's death
    // included, even by SIGKILL: start from a thread that lasts as long as
    // the child should.
    bool die_with_parent = false;
    // A file without "#!" is run by /bin/sh, as execvp does.
    bool script_by_shell = false;
};

// Starts `child` with every signal as a fresh program has it (none blocked,
// none ignored). The pid once the program runs; -1 with `error` (the errno
// of the fork or of the exec) when it cannot, the child then already reaped.
pid_t start_child(const Child &child, int &error);

} // namespace spawn
