/*
 * Puts its own system, sleep, usleep and fork ahead of the C library's and notes each call before
 * acting on it. system and fork then go on to the real function, found once through
 * dlsym(RTLD_NEXT), unless a test has told them to fail. The two sleeps wait through nanosleep
 * instead.
 */
#include "tests/module/library_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> recording{false};
std::atomic<bool> forks_fail{false};
std::atomic<const char *> refused{nullptr};
std::vector<std::string> calls;

void note(const std::string &call) {
    if (recording) {
        calls.push_back(call);
    }
}

void pause_for(long sec, long nsec) {
    struct timespec left = {sec, nsec};
    // nanosleep stores the time left, so a pause cut short by a signal goes on with the remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

template <typename Fn> Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace module_test {

void record_calls() {
    calls.clear();
    recording = true;
}

std::vector<std::string> recorded_calls() {
    recording = false;
    return calls;
}

void fail_forks(bool fail) {
    forks_fail = fail;
}

void refuse_command(const char *command) {
    // Only the pointer is kept, so the string must outlive the refusal.
    refused = command;
}

} // namespace module_test

extern "C" int system(const char *command) {
    note(std::string("system(") + (command != nullptr ? command : "") + ")");
    const char *no = refused;
    if (no != nullptr && command != nullptr && strcmp(command, no) == 0) {
        errno = EAGAIN;
        return -1;
    }
    static const auto real = next<int (*)(const char *)>("system");
    return real(command);
}

extern "C" unsigned int sleep(unsigned int seconds) {
    note("sleep(" + std::to_string(seconds) + ")");
    pause_for(seconds, 0);
    return 0;
}

extern "C" int usleep(useconds_t usec) {
    note("usleep(" + std::to_string(usec) + ")");
    // nanosleep rejects 1000000000 or more nanoseconds, hence the split: 1500000 becomes 1 s and
    // 500000000 ns.
    pause_for(usec / 1000000, (usec % 1000000) * 1000L);
    return 0;
}

extern "C" pid_t fork(void) {
    note("fork");
    if (forks_fail) {
        errno = EAGAIN;
        return -1;
    }
    static const auto real = next<pid_t (*)()>("fork");
    return real();
}
