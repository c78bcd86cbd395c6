// The calls a test binary interposes between the library and the C library:
// system, sleep, usleep and fork. They are recorded in order while recording
// is on, and still do their work (the commands run, the pauses pass), so that
// a test can count pauses and commands rather than time them.
#pragma once

#include <string>
#include <vector>

namespace module_test {

// Starts a fresh record: "system(ifconfig wlan0 up)", "usleep(500000)",
// "sleep(1)", "fork", in the order made.
void record_calls();
// What was recorded since record_calls(); ends the recording.
std::vector<std::string> recorded_calls();

// While set, fork fails with EAGAIN as at a process limit.
void fail_forks(bool fail);

// While set (non-null), system() of exactly this command runs nothing and
// answers -1 with EAGAIN, as when no process can be made for its shell.
void refuse_command(const char *command);

} // namespace module_test
