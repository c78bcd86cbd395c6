// What a started child is given and what it is spared, seen from real
// processes: its group, its death with its parent, its descriptors, the
// exec's own error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "spawn/start_child.h"

namespace {

using spawn::Child;
using spawn::start_child;

// Everything until the writers close it.
std::string read_all(int fd) {
    std::string text;
    std::array<char, 512> chunk{};
    ssize_t n;
    while ((n = read(fd, chunk.data(), chunk.size())) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return text;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

struct Grouped {
    const char *name;
    bool own_group;
};

void PrintTo(const Grouped &c, std::ostream *os) {
    *os << c.name;
}

class Group : public testing::TestWithParam<Grouped> {};

TEST_P(Group, IsItsOwnOrTheCallers) {
    Child child;
    child.argv = {"/bin/sleep", "600"};
    child.own_group = GetParam().own_group;
    int error = 0;
    const pid_t pid = start_child(child, error);
    ASSERT_GT(pid, 0) << error;
    const pid_t group = getpgid(pid);
    kill(pid, SIGKILL);
    wait_for(pid);
    EXPECT_EQ(group, GetParam().own_group ? pid : getpgrp());
}

INSTANTIATE_TEST_SUITE_P(Children, Group,
                         testing::Values(Grouped{"own", true}, Grouped{"callers", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A child started by `die_with_parent`'s choice, left running when its
// parent goes, and still this process's own child to wait on.
pid_t sleeper(bool die_with_parent) {
    Child child;
    child.argv = {"/bin/sleep", "600"};
    child.die_with_parent = die_with_parent;
    int error = 0;
    return start_child(child, error);
}

// Started from a thread that then ends; the child passes to another thread.
pid_t from_a_thread_that_ends(bool die_with_parent) {
    pid_t pid = -1, tid = -1;
    std::thread([&] {
        tid = gettid();
        pid = sleeper(die_with_parent);
    }).join();
    // The thread's end is over (the child has had its signal, if any) once
    // the kernel lets go of it, which may be after join() returns.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    for (int ms = 0; ms < 60000 && access(task.c_str(), F_OK) == 0; ++ms)
        usleep(1000);
    return pid;
}

// Started by a child process, which is then killed: its orphan comes here,
// a subreaper.
pid_t from_a_process_killed(bool die_with_parent) {
    std::array<int, 2> told{};
    if (pipe(told.data()) != 0)
        return -1;
    const pid_t parent = fork();
    if (parent == 0) {
        const pid_t pid = sleeper(die_with_parent);
        [[maybe_unused]] const ssize_t n = write(told[1], &pid, sizeof pid);
        for (;;)
            pause();
    }
    close(told[1]);
    pid_t pid = -1;
    if (parent < 0 || read(told[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid))
        pid = -1;
    close(told[0]);
    // As hard as can be: nothing of it runs at its end.
    kill(parent, SIGKILL);
    wait_for(parent);
    return pid;
}

struct Orphaned {
    const char *name;
    pid_t (*start)(bool die_with_parent);
    bool die_with_parent;
    int killed_by; // once its parent is gone and it has been sent SIGTERM
};

void PrintTo(const Orphaned &c, std::ostream *os) {
    *os << c.name;
}

class ParentGone : public testing::TestWithParam<Orphaned> {
  protected:
    void SetUp() override {
        // Refused under user-mode emulation (qemu-aarch64), which has no such call.
        if (GetParam().start == from_a_process_killed && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            GTEST_SKIP() << "no child subreaper here: " << std::strerror(errno);
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_P(ParentGone, KillsTheChildOnlyWhenAsked) {
    const pid_t pid = GetParam().start(GetParam().die_with_parent);
    ASSERT_GT(pid, 0);
    // A child that outlived its parent ends by this one; one sent SIGKILL
    // when its parent went ends by that, whatever came after.
    kill(pid, SIGTERM);
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().killed_by);
}

INSTANTIATE_TEST_SUITE_P(
    Children, ParentGone,
    testing::Values(Orphaned{"thread_ends_dies_with_it", from_a_thread_that_ends, true, SIGKILL},
                    Orphaned{"thread_ends_outlives_it", from_a_thread_that_ends, false, SIGTERM},
                    Orphaned{"process_killed_dies_with_it", from_a_process_killed, true, SIGKILL},
                    Orphaned{"process_killed_outlives_it", from_a_process_killed, false, SIGTERM}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StartChild, HandsOnTheThreeDescriptorsGivenAndNoOther) {
    // Not close-on-exec, as a library may leave one: the child gets no copy.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    std::array<int, 2> out{}, err{};
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err.data(), O_CLOEXEC), 0);
    Child child;
    const std::string fd = std::to_string(leaked);
    child.argv = {"/bin/sh", "-c",
                  "[ -e /proc/$$/fd/" + fd + " ] && echo " + fd +
                      " handed on; echo out; echo err >&2"};
    child.fds = {-1, out[1], err[1]};
    int error = 0;
    const pid_t pid = start_child(child, error);
    close(out[1]);
    close(err[1]);
    close(leaked);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(read_all(out[0]), "out\n");
    EXPECT_EQ(read_all(err[0]), "err\n");
    close(out[0]);
    close(err[0]);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A fresh folder with one file "file" of `text` and `mode`, gone afterwards.
struct Folder {
    std::string path = testing::TempDir() + "start_child_XXXXXX";
    std::string file;
    Folder(const std::string &text, mode_t mode) {
        if (mkdtemp(path.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << errno;
        file = path + "/file";
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "cannot write " << file;
        close(fd);
    }
    ~Folder() {
        unlink(file.c_str());
        rmdir(path.c_str());
    }
};

struct Unstartable {
    const char *name;
    std::string program; // in the folder beside "file"
    int error;
};

void PrintTo(const Unstartable &c, std::ostream *os) {
    *os << c.name;
}

class ExecError : public testing::TestWithParam<Unstartable> {};

TEST_P(ExecError, ComesBackAsItsErrno) {
    const Folder folder("true\n", 0644);
    Child child;
    child.argv = {folder.path + "/" + GetParam().program};
    int error = 0;
    EXPECT_EQ(start_child(child, error), -1);
    EXPECT_EQ(error, GetParam().error);
    // Reaped already: no child is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ExecError,
                         testing::Values(Unstartable{"missing", "missing", ENOENT},
                                         Unstartable{"not_executable", "file", EACCES},
                                         Unstartable{"a_folder", ".", EACCES}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Scripted {
    const char *name;
    bool script_by_shell;
    int error; // 0: it runs
};

void PrintTo(const Scripted &c, std::ostream *os) {
    *os << c.name;
}

class ScriptWithoutInterpreter : public testing::TestWithParam<Scripted> {};

TEST_P(ScriptWithoutInterpreter, RunsByTheShellOnlyWhenAsked) {
    const Folder folder("echo ran \"$0\" \"$1\"\n", 0755);
    std::array<int, 2> out{};
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    Child child;
    child.argv = {folder.file, "a b"};
    child.fds = {-1, out[1], -1};
    child.script_by_shell = GetParam().script_by_shell;
    int error = 0;
    const pid_t pid = start_child(child, error);
    close(out[1]);
    const std::string said = read_all(out[0]);
    close(out[0]);
    if (pid > 0)
        wait_for(pid);
    EXPECT_EQ(pid > 0 ? 0 : error, GetParam().error);
    EXPECT_EQ(said, GetParam().error == 0 ? "ran " + folder.file + " a b\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptWithoutInterpreter,
                         testing::Values(Scripted{"by_the_shell", true, 0},
                                         Scripted{"refused", false, ENOEXEC}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
