// A program run to its end for what it prints: by the host (dpkg-query) and
// the station alike. No shell, a fixed argument list and environment, its
// output read up to a bound: what the words hold changes nothing but the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace spawn {

struct Output {
    int status = -1;  // the exit status
    std::string text; // standard output
};

struct RunOptions {
    // The program's whole environment: nothing of the caller's comes along.
    std::vector<std::string> env;
    // Output beyond this is a failure; the program is not waited on to finish it.
    std::size_t most = std::size_t{64} << 10;
};

// `argv[0]` (a path; no PATH search) with standard input and error on
// /dev/null, every signal as a fresh program has it. nullopt when it cannot
// run, dies of a signal, or prints more than `most`.
std::optional<Output> run_program(const std::vector<std::string> &argv,
                                  const RunOptions &options = {});

} // namespace spawn
