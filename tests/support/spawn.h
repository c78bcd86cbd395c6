// A child process driven by a test through pipes on its standard input,
// output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace board {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
};

class Spawned {
  public:
    // Runs argv[0] (a path, or a name looked up in PATH) with `env` added to
    // the test's environment.
    explicit Spawned(const std::vector<std::string> &argv, const Env &env = {});
    // A child not finished by the test is killed (a board with all on it).
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    pid_t pid() const { return pid_; }

    // A child that has stopped reading is not a failure: what it did with the
    // input shows in its output.
    void write_input(const std::string &text);

    // Reads standard output until it holds `text` or `seconds` have passed;
    // true when it does.
    bool wait_for(const std::string &text, double seconds);

    // The next line of standard output, without its newline ("" at its end).
    std::string read_line();

    // Closes the child's input, waits for the child to exit (killing it after
    // `deadline_s`, a failure) and returns what it wrote. Programs the child
    // left running may hold the pipes open, so their end is not waited for.
    Result finish(double deadline_s = 240);

  private:
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool finished_ = false;
    std::string out_text_, err_text_;
    size_t line_start_ = 0;
};

} // namespace board
