// Programs run to their end for what they print, as the host asks dpkg-query.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include <string>
#include <vector>

#include "spawn/run_program.h"

namespace {

using spawn::run_program;

TEST(RunProgram, GivesItsOutputAndExitStatus) {
    const auto out = run_program({"/bin/sh", "-c", "printf 'a\\nb'; exit 3"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 3);
    EXPECT_EQ(out->text, "a\nb");
}

TEST(RunProgram, HandsTheEnvironmentGivenAndNothingElse) {
    setenv("MERROW_NOT_HANDED", "1", 1);
    spawn::RunOptions options;
    options.env = {"A=1", "LC_ALL=C"};
    const auto out = run_program({"/usr/bin/env"}, options);
    unsetenv("MERROW_NOT_HANDED");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "A=1\nLC_ALL=C\n");
}

TEST(RunProgram, StartsWithNoSignalBlockedOrIgnored) {
    // The caller blocks and ignores some; the program must see none of it.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    const auto old_pipe = signal(SIGPIPE, SIG_IGN);
    const auto old_int = signal(SIGINT, SIG_IGN);
    const auto out = run_program({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    signal(SIGINT, old_int);
    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(out);
    // The standard signals, 1 to 31; the C library keeps some real-time
    // ones of its own that no program can take back.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(out->text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << out->text;
    EXPECT_EQ(blocked & 0x7fffffffULL, 0U) << out->text;
    EXPECT_EQ(ignored & 0x7fffffffULL, 0U) << out->text;
}

TEST(RunProgram, ReadsNothingFromItsCallersInput) {
    // Standard input is /dev/null: cat ends at once with nothing.
    const auto out = run_program({"/bin/cat"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->text, "");
}

TEST(RunProgram, KeepsOnlyStandardOutput) {
    const auto out = run_program({"/bin/sh", "-c", "echo out; echo err >&2"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "out\n");
}

struct Refused {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const Refused &c, std::ostream *os) {
    *os << c.name;
}

class NoAnswer : public testing::TestWithParam<Refused> {};

TEST_P(NoAnswer, IsNullopt) {
    spawn::RunOptions options;
    options.most = 1000;
    EXPECT_EQ(run_program(GetParam().argv, options), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NoAnswer,
    testing::Values(Refused{"no_program", {"/nonexistent/program"}},
                    // No PATH is searched: a bare name is no path.
                    Refused{"a_bare_name", {"sh", "-c", "true"}}, Refused{"nothing_to_run", {}},
                    Refused{"killed_by_a_signal", {"/bin/sh", "-c", "kill -9 $$"}},
                    // Output without end: refused past the bound, and it ends.
                    Refused{"more_than_the_bound", {"/usr/bin/yes"}},
                    Refused{"just_past_the_bound", {"/usr/bin/head", "-c", "1001", "/dev/zero"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RunProgram, OutputUpToTheBoundIsKept) {
    spawn::RunOptions options;
    options.most = 1000;
    const auto out = run_program({"/usr/bin/head", "-c", "1000", "/dev/zero"}, options);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, std::string(1000, '\0'));
}

} // namespace
