// A thread of the host cancelled while the library runs a tool: the host's
// SIGCHLD disposition, set to the default around the run, is put back.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

#include "module/wifi_vrek.h"
#include "tests/support/board.h"

namespace {

// The body is empty because the test needs only the address, which it compares after the run. The
// three-argument form matches SA_SIGINFO and sa_sigaction.
void on_child(int, siginfo_t *, void *) {}

struct HostSetting {
    const char *name;
    bool ignore; // SIG_IGN, else a handler with SA_NOCLDWAIT
};

[[maybe_unused]] void PrintTo(const HostSetting &c, std::ostream *os) {
    *os << c.name;
}

// An rfkill first in the PATH that says when it starts, takes 2 s and says
// when it is done.
std::string slow_rfkill(const std::string &dir) {
    const std::string tool = dir + "/rfkill";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete and no longer open for writing when it is executed.
    std::ofstream(tool) << "#!/bin/sh\n"
                        << ": >" << dir << "/started\n"
                        << "sleep 2\n"
                        << ": >" << dir << "/done\n";
    EXPECT_EQ(chmod(tool.c_str(), 0755), 0);
    return tool;
}

// A normal return gives nullptr, so the join can tell a finished wifi_open from a cancelled one.
void *open_radio(void *) {
    wifi_open();
    return nullptr;
}

class CancelledDuringTool : public testing::TestWithParam<HostSetting> {};

TEST_P(CancelledDuringTool, HostDispositionComesBack) {
    const HostSetting &c = GetParam();
    // mkdtemp replaces the X's in place, so this must be a writable array; dir points into it.
    char dir_template[] = "/tmp/slow-tool.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    slow_rfkill(dir);
    // Set before the thread exists, since changing the environment while another thread reads it
    // is a race.
    ASSERT_EQ(setenv("PATH", (std::string(dir) + ":" + getenv("PATH")).c_str(), 1), 0);

    struct sigaction host {};
    sigemptyset(&host.sa_mask);
    if (c.ignore) {
        host.sa_handler = SIG_IGN;
    } else {
        host.sa_sigaction = on_child;
        host.sa_flags = SA_SIGINFO | SA_NOCLDWAIT;
    }
    ASSERT_EQ(sigaction(SIGCHLD, &host, nullptr), 0);

    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, open_radio, nullptr), 0);
    // Waiting for the marker puts the cancel inside the script's 2 s sleep, not ahead of the run.
    const bool started = board::wait_for_path(std::string(dir) + "/started", board::kPatience);
    EXPECT_TRUE(started) << "the slow rfkill never ran";
    // This only requests cancellation. The join returns once the thread has unwound and run its
    // cleanup, so the disposition read afterwards is the final one.
    EXPECT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    if (c.ignore) {
        EXPECT_EQ(after.sa_handler, SIG_IGN) << "SIGCHLD left at its default";
    } else {
        // sa_handler and sa_sigaction may share storage, so each branch reads the member it
        // installed.
        EXPECT_EQ(after.sa_sigaction, &on_child) << "the host's handler is gone";
        EXPECT_NE(after.sa_flags & SA_NOCLDWAIT, 0) << "SA_NOCLDWAIT lost";
    }
    struct stat st {};
    // Nothing waits for this marker, so it is present only if the thread's end came after the
    // script's last line.
    EXPECT_EQ(stat((std::string(dir) + "/done").c_str(), &st), 0) << "the tool was cut short";
}

const HostSetting host_settings[] = {
    {"Ignored", true},
    {"HandlerThatDoesNotWait", false},
};

INSTANTIATE_TEST_SUITE_P(, CancelledDuringTool, testing::ValuesIn(host_settings),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
