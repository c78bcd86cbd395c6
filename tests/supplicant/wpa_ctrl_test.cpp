// The control-socket client against a real UNIX datagram peer bound by the
// test, on the simulated board (a fresh /tmp and /dev/log per test).
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::string_literals;

// Clock failures cannot be produced here: the test binary interposes
// clock_gettime (the library calls it through the dynamic linker) and, when
// asked, refuses CLOCK_BOOTTIME or answers through `fake_clock`. Otherwise it
// reads the kernel's clocks.
namespace {
// Atomic because serving threads may run beside the test, though the flag itself covers the whole
// process: while it is set, a CLOCK_BOOTTIME reading from any thread that comes through the
// interposed function is refused.
std::atomic<bool> refuse_boottime{false};
// Both counts move only while refuse_boottime is set, so ordinary timing in other tests leaves
// them at zero. A test that reads a clock itself after setting the flag is counted too.
std::atomic<int> boottime_reads{0};
std::atomic<int> monotonic_reads{0};
// Set only around a call of the library: the test's own timing reads clocks
// too. It is given the number of the reading, from 0.
int (*fake_clock)(int reading, clockid_t id, struct timespec *ts) = nullptr;
// Passed to fake_clock and then raised, so the first call sees 0. A test must zero it before
// installing a clock, since the clocks that fail or change from a certain reading on compare
// against this number.
int fake_readings = 0;
} // namespace

// fake_clock is asked first and hides refuse_boottime altogether; with neither in use the reading
// goes to the kernel. Callers that are linked dynamically, the chrono clocks of the standard
// library included, may land here as well as the code under test.
extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept {
    if (fake_clock != nullptr) {
        return fake_clock(fake_readings++, id, ts);
    }
    if (refuse_boottime) {
        if (id == CLOCK_BOOTTIME) {
            boottime_reads++;
            errno = EINVAL;
            return -1;
        }
        if (id == CLOCK_MONOTONIC) {
            monotonic_reads++;
        }
    }
    // The raw system call is needed because the C library's name for it is now this very function,
    // and calling it would recurse without end. syscall keeps the same contract: -1 with errno set
    // on failure.
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

// Likewise sleep and usleep are interposed to record which of them the library
// calls, in order, sleeping for real unless `skip_sleeps` is set.
namespace {
std::atomic<bool> record_sleeps{false};
std::atomic<bool> skip_sleeps{false};
std::vector<std::string> sleep_calls;
// Called after each recorded sleep, when set.
void (*after_sleep)() = nullptr;

// Sleeps the full length even when signals arrive: nanosleep writes the time that remains back
// into `left`, and the loop goes on from there. It has to be nanosleep, because sleep and usleep
// are replaced below and both end up here.
void sleep_for(long sec, long nsec) {
    struct timespec left = {sec, nsec};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
} // namespace

// Returns 0, meaning no time left over, because sleep_for finishes the whole length. With
// record_sleeps set the call is logged first, so a test can set skip_sleeps as well and still see
// the request without spending the time.
extern "C" unsigned int sleep(unsigned int seconds) {
    if (record_sleeps) {
        sleep_calls.push_back("sleep(" + std::to_string(seconds) + ")");
        // The hook runs after the push, so it can judge by the size of sleep_calls, which already
        // counts the current sleep. It is reached only while recording is on.
        if (after_sleep != nullptr) {
            after_sleep();
        }
    }
    if (!skip_sleeps) {
        sleep_for(seconds, 0);
    }
    return 0;
}

extern "C" int usleep(useconds_t usec) {
    if (record_sleeps) {
        sleep_calls.push_back("usleep(" + std::to_string(usec) + ")");
    }
    if (!skip_sleeps) {
        // nanosleep rejects a nanosecond part of a full second or more, so the length is split:
        // 1500000 microseconds become 1 second and 500000 * 1000 = 500000000 nanoseconds.
        sleep_for(usec / 1000000, (usec % 1000000) * 1000L);
    }
    return 0;
}

// A send refused with EBUSY, or at will with another error, cannot be had
// from a real socket: send is interposed to refuse the next `refused_sends`.
namespace {
// The number of sends still to be refused, counted down by send itself. A test sets refusal_errno
// before this count, so a refusal cannot carry an old error, and sets the count back to 0 when
// refusals may be left over.
std::atomic<int> refused_sends{0};
std::atomic<int> refusal_errno{0};
} // namespace

// A refused send delivers nothing and uses up one refusal. The peer answers through sendto, which
// is not replaced, so refusals fall on the library's sends and not on the test's replies.
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags) {
    if (refused_sends > 0) {
        refused_sends--;
        errno = refusal_errno;
        return -1;
    }
    // sendto with a null address and length 0 is the same operation as send on a connected socket.
    // Calling send here would re-enter this function.
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

// Nor can fcntl be made to fail on a good socket: it refuses `refused_fcntl`.
namespace {
// -1 is the resting value and equals no command the tests use, so nothing is refused until a test
// stores a real command such as F_SETFL.
std::atomic<int> refused_fcntl{-1};
} // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const long arg = va_arg(ap, long);
    va_end(ap);
    // Just the one chosen command fails, on whatever descriptor it is made, while the others still
    // reach the kernel. Refusing F_SETFL therefore lets F_GETFL succeed first, which separates the
    // two failures a caller can meet.
    if (cmd == refused_fcntl) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

namespace {

constexpr char peer_path[] = "/tmp/wpa_peer";
constexpr char fill_byte = '\xa5';
// The size of the kernel's path field, 108 bytes on Linux. A plain path needs one of them for its
// closing zero, so 107 characters is the longest that fits.
constexpr size_t path_field = sizeof(sockaddr_un::sun_path);

std::string pid_text() {
    return std::to_string(getpid());
}

// The name the library is expected to give its own socket: the directory, this process's id and
// the running number `n` of the open. Tests expect 1 for their first open, so each relies on
// starting with that number not yet used in its process.
std::string client_path(const std::string &dir, int n) {
    return dir + "/wpa_ctrl_" + pid_text() + "-" + std::to_string(n);
}

void append(std::vector<std::string> &to, const std::vector<std::string> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The three messages of an open that succeeds at the first bind, in the order they are made.
// `dest` is what prints as a C string, so for an abstract address, whose first byte is zero,
// callers pass an empty string.
std::vector<std::string> open_reports(const std::string &client, const std::string &dest) {
    return {"wpa_ctrl_open2 bind to " + client + "\n", "start to connect " + dest + " \n",
            "wpa_ctrl_open2 open success \n"};
}

// lstat looks at the directory entry itself, so this asks whether the name is taken and not
// whether anything still answers behind it. A socket file left by a closed socket counts as
// existing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_socket(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The library's first report opens the system-log connection; open it now so
// it does not take a descriptor in the middle of a test.
void open_log_now() {
    // LOG_USER is the default facility: records stay as the library makes them.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
}

// The descriptor the next open would get: shows whether a failure leaked one.
// Take it after open_log_now() and after starting a capture.
int lowest_free_fd() {
    // dup hands out the lowest unused number and the copy is closed at once, so the probe changes
    // nothing. If the code between two probes leaks a descriptor, it occupies that number and the
    // second probe returns a higher one. Descriptor 0 must be open.
    const int fd = dup(0);
    close(fd);
    return fd;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string field(const char *data, size_t len) {
    return std::string(data, len);
}

// Cases print as their names in test listings.
template <typename Case>
requires requires(const Case &c) {
    // Any case type with a `name` member matches, so a new case struct needs no printer of its
    // own. Types without one, such as Datagram, are left to the test library's default output.
    c.name;
}
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// The sender's address is kept with the exact length the kernel reported, because a reply has to
// go to that same address; for UNIX sockets the length is part of what identifies an abstract
// name.
struct Datagram {
    std::string text;
    sockaddr_un from;
    socklen_t from_len;
};

// The daemon's side: a datagram socket bound to a path or an abstract name.
class Peer {
  public:
    // Binds `path`; an abstract name when `abstract`, with the whole address
    // record as its length (as the client connects) or only the name's bytes.
    explicit Peer(const std::string &path, bool abstract = false, bool full_length = true) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        // An abstract name starts at byte 1, after the zero that marks it, so it has one byte less
        // to fill: a name of 107 characters takes bytes 1 to 107. Longer input is cut here and
        // never runs past the field.
        memcpy(addr.sun_path + offset, path.data(), std::min(path.size(), path_field - offset));
        socklen_t len = sizeof addr;
        if (abstract && !full_length) {
            // Counts the address family, the leading zero and the name, without the zeros behind
            // it. For the 13 characters of wpa_test_ctrl on Linux that is 2 + 1 + 13 = 16 bytes
            // instead of the full 110, and the kernel treats the two as different abstract names.
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        }
        // A constructor cannot use the fatal assertions, so the outcome is stored and tests check
        // bound() before going on. The path is remembered only after a successful bind, so a Peer
        // that failed to bind does not delete a file belonging to someone else.
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0;
        if (!abstract && bound_) {
            path_ = path;
        }
    }
    // The thread is joined before the socket goes, because it still uses fd_ and because
    // destroying a joinable std::thread ends the program. If no command ever came, the join waits
    // until receive gives up after 30 seconds.
    ~Peer() {
        finish();
        close_socket();
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] int fd() const { return fd_; }

    // Closes the socket but leaves its file behind, as a crashed process does.
    void abandon() {
        close(fd_);
        fd_ = -1;
        // With the path forgotten, close_socket, which the destructor also runs, finds nothing to
        // unlink and the stale file survives this object.
        path_.clear();
    }

    // Gone like a daemon that exited: socket closed, file removed.
    void close_socket() {
        // Both halves reset what they have released, so a second call does nothing. Tests use that
        // by closing early and letting the destructor call it again.
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (!path_.empty()) {
            unlink(path_.c_str());
            path_.clear();
        }
    }

    // Gives nullopt on a timeout or an error, and a Datagram with empty text for a datagram of
    // zero bytes, so the two stay distinct. A timeout of 0 asks whether something is queued at
    // this moment, which tests use to prove that nothing was sent.
    std::optional<Datagram> receive(int timeout_ms) const {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1) {
            return std::nullopt;
        }
        char buf[8192];
        Datagram d{};
        d.from_len = sizeof d.from;
        // poll has already reported data, and MSG_DONTWAIT keeps the call from blocking should it
        // be gone again. from_len goes in as the room available and comes back as the real length
        // of the sender's address.
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&d.from), &d.from_len);
        if (n < 0) {
            return std::nullopt;
        }
        d.text.assign(buf, static_cast<size_t>(n));
        return d;
    }

    // A datagram goes out whole or not at all, so comparing the count with the size is a full
    // check; it also holds for empty text, where both are 0. Needs no serving thread and works on
    // any address, be it one received or a client's own record.
    bool send_to(const Datagram &to, const std::string &text) const {
        return sendto(fd_, text.data(), text.size(), 0,
                      reinterpret_cast<const sockaddr *>(&to.from),
                      to.from_len) == static_cast<ssize_t>(text.size());
    }

    // On a thread: waits for the next command, keeps it, then runs `handler`.
    void serve(std::function<void(const Peer &, const Datagram &)> handler) {
        // Assigning to a std::thread that is still joinable ends the program, so the previous
        // round is joined first. A test may therefore call serve once per request without calling
        // finish in between.
        finish();
        thread_ = std::thread([this, handler = std::move(handler)] {
            auto d = receive(30000);
            if (d) {
                // These two fields are written without a lock. That holds because they are read
                // after finish() has joined the thread; a test that calls sender() before finish()
                // would race with these lines.
                command_ = d->text;
                sender_ = d;
                handler(*this, *d);
            }
        });
    }
    // Answers the next command with these datagrams, in order.
    void serve_replies(std::vector<std::string> replies) {
        serve([replies = std::move(replies)](const Peer &p, const Datagram &d) {
            for (const auto &r : replies) {
                p.send_to(d, r);
            }
        });
    }
    // Joins the serving thread; the command it took ("" if none came).
    std::string finish() {
        // The check makes finish repeatable: the first call joins, later ones just return the
        // stored command. Tests call it for the command, and the destructor and the fixture call
        // it again.
        if (thread_.joinable()) {
            thread_.join();
        }
        return command_;
    }
    // Where the last command came from.
    [[nodiscard]] const std::optional<Datagram> &sender() const { return sender_; }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::string path_;
    std::thread thread_;
    std::string command_;
    std::optional<Datagram> sender_;
};

// --- opening and closing ----------------------------------------------------

TEST(WpaCtrlOpen, CountsConnectionsAndCloseRemovesFile) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    const std::string first = client_path("/tmp", 1);
    const std::string second = client_path("/tmp", 2);

    board::CapturedStdout out;
    wpa_ctrl *a = wpa_ctrl_open2(peer_path, nullptr);
    wpa_ctrl *b = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->local.sun_family, AF_UNIX);
    EXPECT_STREQ(a->local.sun_path, first.c_str());
    EXPECT_STREQ(b->local.sun_path, second.c_str());
    EXPECT_TRUE(is_socket(first));
    EXPECT_TRUE(is_socket(second));

    // The destination field: the path, then zeros to the end.
    std::string dest(path_field, '\0');
    // Overwriting the first bytes of a string of 108 zeros gives the expected field in full, so
    // the comparison below also covers the bytes after the path, which a C string comparison would
    // pass over.
    dest.replace(0, strlen(peer_path), peer_path);
    EXPECT_EQ(a->dest.sun_family, AF_UNIX);
    EXPECT_EQ(field(a->dest.sun_path, path_field), dest);

    EXPECT_EQ(wpa_ctrl_get_fd(a), a->s);
    EXPECT_NE(fcntl(a->s, F_GETFL) & O_NONBLOCK, 0);

    // The number is copied out because the record must not be read once it has been closed.
    // Nothing is opened between the closes and the check, so the number cannot have been given to
    // another descriptor and F_GETFD has to fail.
    const int fd_a = a->s;
    wpa_ctrl_close(a);
    wpa_ctrl_close(b);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(second));
    EXPECT_EQ(fcntl(fd_a, F_GETFD), -1) << "descriptor left open";

    // Closing both connections does not turn the count back: the next open gets number 3, although
    // files 1 and 2 are gone by then.
    wpa_ctrl *c = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(c, nullptr);
    const std::string third = client_path("/tmp", 3);
    EXPECT_STREQ(c->local.sun_path, third.c_str());
    wpa_ctrl_close(c);

    std::vector<std::string> expected;
    for (const auto &p : {first, second, third}) {
        append(expected, open_reports(p, peer_path));
    }
    board::expect_reports(out.text(), expected);
}

// One choice of directory for the client's socket. An unset cli_path is passed on as a null
// pointer, which is a different input from the empty string, though both are expected to lead to
// /tmp.
struct CliPathCase {
    const char *name;
    std::optional<std::string> cli_path;
    std::string expected; // with PID standing for the process id
};

class WpaCtrlCliPath : public testing::TestWithParam<CliPathCase> {};

TEST_P(WpaCtrlCliPath, PlacesClientSocket) {
    const auto &c = GetParam();
    mkdir("/tmp/clients", 0755);
    std::string expected = c.expected;
    expected.replace(expected.find("PID"), 3, pid_text());
    // The cut comes after the process id has been put in, since cutting first would remove the PID
    // mark that the replacement looks for. In the longest case "/tmp/" plus 120 letters is already
    // 125 characters, so what remains is "/tmp/" and 102 letters, with no number in the name.
    expected.resize(std::min(expected.size(), path_field - 1));
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());

    board::CapturedStdout out;
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, c.cli_path ? c.cli_path->c_str() : nullptr);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(std::string(ctrl->local.sun_path), expected);
    EXPECT_TRUE(is_socket(expected));
    wpa_ctrl_close(ctrl);
    EXPECT_FALSE(exists(expected));
    board::expect_reports(out.text(), open_reports(expected, peer_path));
}

// A directory is taken only when it is an absolute path; null, relative and empty ones fall back
// to /tmp. Each expected text must contain PID, because the test replaces that mark without
// checking that it was found.
const CliPathCase cli_path_cases[] = {
    {"null", std::nullopt, "/tmp/wpa_ctrl_PID-1"},
    {"absolute", "/tmp/clients", "/tmp/clients/wpa_ctrl_PID-1"},
    {"relative", "clients", "/tmp/wpa_ctrl_PID-1"},
    {"empty", "", "/tmp/wpa_ctrl_PID-1"},
    // Formatted within the 108-byte field: the name is cut to 107 characters.
    {"cut_to_field", "/tmp/" + std::string(120, 'd'),
     "/tmp/" + std::string(120, 'd') + "/wpa_ctrl_PID-1"},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlCliPath, testing::ValuesIn(cli_path_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WpaCtrlOpen, NullCtrlPathLeavesCounter) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    board::CapturedStdout out;
    // A null path is refused before a number is taken, which shows in the open that follows: it
    // still gets client file 1.
    EXPECT_EQ(wpa_ctrl_open2(nullptr, nullptr), nullptr);
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(ctrl, nullptr);
    wpa_ctrl_close(ctrl);

    std::vector<std::string> expected = {"wpa_ctrl_open2 ctrl_path is NULL!\n"};
    append(expected, open_reports(client_path("/tmp", 1), peer_path));
    board::expect_reports(out.text(), expected);
}

struct TooLongCase {
    const char *name;
    std::string ctrl_path;
};

class WpaCtrlTooLong : public testing::TestWithParam<TooLongCase> {};

// Three things show that the refusal comes early: the single message with no bind report, the
// unchanged lowest free descriptor, and the next open still getting number 1.
TEST_P(WpaCtrlTooLong, RefusedBeforeSocket) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    open_log_now();
    board::CapturedStdout out;
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(wpa_ctrl_open2(GetParam().ctrl_path.c_str(), nullptr), nullptr);
    EXPECT_EQ(lowest_free_fd(), free_fd);
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(ctrl, nullptr);
    wpa_ctrl_close(ctrl);

    std::vector<std::string> expected = {"wpa_ctrl_open2 ctrl_path too long!\n"};
    append(expected, open_reports(client_path("/tmp", 1), peer_path));
    board::expect_reports(out.text(), expected);
}

// The shortest refused inputs stand beside a much longer one. "/tmp/" plus 103 letters is 108
// characters, which leaves no room for the closing zero, and an abstract name of 108 needs 109
// bytes with its leading zero.
const TooLongCase too_long_cases[] = {
    {"plain_108", "/tmp/" + std::string(103, 'p')},
    {"plain_300", "/tmp/" + std::string(295, 'p')},
    {"abstract_108", "@abstract:" + std::string(108, 'a')},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlTooLong, testing::ValuesIn(too_long_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WpaCtrlOpen, PlainPathOf107Characters) {
    // 5 + 102 = 107 characters, the longest plain path that fits. The comparison below adds one
    // zero to make 108 bytes, so it checks that the terminator is in the last byte of the field.
    const std::string path = "/tmp/" + std::string(102, 'p');
    Peer peer(path);
    ASSERT_TRUE(peer.bound());
    board::CapturedStdout out;
    wpa_ctrl *ctrl = wpa_ctrl_open2(path.c_str(), nullptr);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(field(ctrl->dest.sun_path, path_field), path + '\0');
    wpa_ctrl_close(ctrl);
    board::expect_reports(out.text(), open_reports(client_path("/tmp", 1), path));
}

TEST(WpaCtrlOpen, StaleClientFileIsReplaced) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    const std::string client = client_path("/tmp", 1);
    {
        // A socket file left behind by an earlier process with our pid.
        Peer stale(client);
        ASSERT_TRUE(stale.bound());
        stale.abandon();
    }
    ASSERT_TRUE(is_socket(client));

    board::CapturedStdout out;
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(ctrl, nullptr);
    // The new socket owns the path: a datagram sent there reaches it.
    Datagram to{};
    // The address is taken from the client's own record, not from a received command, as the
    // client has not sent anything yet. The whole record may be given as the length because a path
    // ends at its first zero.
    to.from = ctrl->local;
    to.from_len = sizeof to.from;
    ASSERT_TRUE(peer.send_to(to, "<2>hello"));
    char buf[32];
    size_t len = sizeof buf;
    EXPECT_EQ(wpa_ctrl_recv(ctrl, buf, &len), 0);
    EXPECT_EQ(field(buf, len), "<2>hello");
    wpa_ctrl_close(ctrl);

    // The bind message appears twice: the first attempt meets the stale file, and the second
    // follows once the file is out of the way. The rest of the open is reported once, as usual.
    board::expect_reports(out.text(),
                          {"wpa_ctrl_open2 bind to " + client + "\n",
                           "wpa_ctrl_open2 bind to " + client + "\n",
                           "start to connect /tmp/wpa_peer \n", "wpa_ctrl_open2 open success \n"});
}

struct BindFailCase {
    const char *name;
    const char *cli_path;
};

class WpaCtrlBindFailure : public testing::TestWithParam<BindFailCase> {};

// Neither directory can hold a socket, but not because the name is in use, so there must be no
// second bind and nothing may be deleted. One bind message in the expected reports stands for one
// attempt.
TEST_P(WpaCtrlBindFailure, OneAttemptNothingRemoved) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    const int plain = open("/tmp/plainfile", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(plain, 0);
    close(plain);
    // The failed open used up number 1, in the directory given by the case. The successful one
    // after it is expected in /tmp with number 2.
    const std::string client = client_path(GetParam().cli_path, 1);
    open_log_now();
    board::CapturedStdout out;
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(wpa_ctrl_open2(peer_path, GetParam().cli_path), nullptr);
    EXPECT_EQ(lowest_free_fd(), free_fd) << "socket not closed";
    EXPECT_TRUE(exists("/tmp/plainfile"));
    // The socket existed, so the counter moved on.
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(std::string(ctrl->local.sun_path), client_path("/tmp", 2));
    wpa_ctrl_close(ctrl);

    std::vector<std::string> expected = {"wpa_ctrl_open2 bind to " + client + "\n",
                                         "wpa_ctrl_open2 bind failed !\n"};
    append(expected, open_reports(client_path("/tmp", 2), peer_path));
    board::expect_reports(out.text(), expected);
}

const BindFailCase bind_fail_cases[] = {
    {"missing_directory", "/tmp/missing"},
    {"directory_is_a_file", "/tmp/plainfile"},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlBindFailure, testing::ValuesIn(bind_fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// `prepare` sets up what the client finds at the peer's path before it connects. It is a plain
// function pointer, so the lambdas in the table cannot capture and are given the path instead.
struct ConnectFailCase {
    const char *name;
    void (*prepare)(const char *path);
};

class WpaCtrlConnectFailure : public testing::TestWithParam<ConnectFailCase> {};

// In these cases the bind succeeds and the connect is what fails, so the client's socket file
// already exists and has to be removed along with closing the descriptor.
TEST_P(WpaCtrlConnectFailure, RemovesClientFile) {
    GetParam().prepare(peer_path);
    const std::string client = client_path("/tmp", 1);
    open_log_now();
    board::CapturedStdout out;
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(wpa_ctrl_open2(peer_path, nullptr), nullptr);
    EXPECT_FALSE(exists(client));
    EXPECT_EQ(lowest_free_fd(), free_fd) << "socket not closed";
    board::expect_reports(out.text(), {"wpa_ctrl_open2 bind to " + client + "\n",
                                       "start to connect /tmp/wpa_peer \n",
                                       "wpa_ctrl_open2 connect failed!\n"});
}

// Three ways to have no peer: no file at all, a socket file whose socket is closed, and a file
// that is not a socket. All must give the same messages, with nothing left behind.
const ConnectFailCase connect_fail_cases[] = {
    {"no_socket_file", [](const char *) {}},
    {"nobody_bound",
     [](const char *path) {
         Peer gone(path);
         ASSERT_TRUE(gone.bound());
         gone.abandon(); // the file stays, nobody listens
     }},
    {"regular_file",
     [](const char *path) {
         const int fd = open(path, O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0);
         close(fd);
     }},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlConnectFailure, testing::ValuesIn(connect_fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WpaCtrlOpen, SocketFailureLeavesCounter) {
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    open_log_now();
    board::CapturedStdout out;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A low soft limit keeps the loop below short. It stops new descriptors from being handed out
    // but closes none that are open, and the hard limit is untouched, so the old value can be
    // restored afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> used;
    // Copies descriptor 0 until dup fails, which leaves no number free under the limit; the socket
    // call inside the open then fails with EMFILE, the error whose text is expected in the
    // message.
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        used.push_back(fd);
    }
    wpa_ctrl *failed = wpa_ctrl_open2(peer_path, nullptr);
    // The copies are closed and the limit is put back before the result is judged, so a failing
    // expectation leaves a process that can open files again.
    for (int fd : used) {
        close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failed, nullptr);

    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    ASSERT_NE(ctrl, nullptr);
    wpa_ctrl_close(ctrl);
    std::vector<std::string> expected = {"wpa_ctrl_open2 ctrl->s -1 error:"s + strerror(EMFILE) +
                                         "\n"};
    append(expected, open_reports(client_path("/tmp", 1), peer_path));
    board::expect_reports(out.text(), expected);
}

struct AbstractCase {
    const char *name;
    std::string abstract_name;
};

class WpaCtrlAbstract : public testing::TestWithParam<AbstractCase> {};

TEST_P(WpaCtrlAbstract, ConnectsToFullName) {
    const std::string &name = GetParam().abstract_name;
    Peer peer(name, true);
    ASSERT_TRUE(peer.bound());

    board::CapturedStdout out;
    wpa_ctrl *ctrl = wpa_ctrl_open2(("@abstract:" + name).c_str(), nullptr);
    ASSERT_NE(ctrl, nullptr);
    std::string dest(path_field, '\0');
    // Byte 0 stays zero, which marks the address as abstract, and the name follows. With 107
    // characters the name fills the field to its end and no closing zero is left, which is allowed
    // here but not for a plain path.
    dest.replace(1, name.size(), name);
    EXPECT_EQ(field(ctrl->dest.sun_path, path_field), dest);

    // The thread has to be started first, since the request blocks this one until a reply comes. A
    // full exchange proves that the connection reached this peer, which the address bytes alone
    // would not.
    peer.serve_replies({"PONG\n"});
    char reply[16];
    size_t len = sizeof reply;
    EXPECT_EQ(wpa_ctrl_request(ctrl, "PING", 4, reply, &len, nullptr), 0);
    EXPECT_EQ(peer.finish(), "PING");
    EXPECT_EQ(field(reply, len), "PONG\n");
    wpa_ctrl_close(ctrl);
    // The address starts with a zero byte, so it prints as an empty string, and the connect
    // message has two spaces in a row where the path would be.
    board::expect_reports(out.text(), open_reports(client_path("/tmp", 1), ""));
}

const AbstractCase abstract_cases[] = {
    {"short_name", "wpa_test_ctrl"},
    {"name_of_107", std::string(107, 'n')},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlAbstract, testing::ValuesIn(abstract_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WpaCtrlOpen, AbstractNameIncludesTrailingZeros) {
    // Bound with only the name's bytes, the peer is a different address from
    // the 107-byte one the client connects to.
    Peer peer("wpa_test_ctrl", true, false);
    ASSERT_TRUE(peer.bound());
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_open2("@abstract:wpa_test_ctrl", nullptr), nullptr);
    board::expect_reports(out.text(), {"wpa_ctrl_open2 bind to " + client_path("/tmp", 1) + "\n",
                                       "start to connect  \n", "wpa_ctrl_open2 connect failed!\n"});
}

// Failing to make the socket non-blocking does not end the open.
struct NonBlockCase {
    const char *name;
    int refused_cmd;
    std::vector<std::string> report; // between the connect and the success
};

class WpaCtrlNonBlocking : public testing::TestWithParam<NonBlockCase> {};

TEST_P(WpaCtrlNonBlocking, OpenGoesOnBlocking) {
    const auto &c = GetParam();
    Peer peer(peer_path);
    ASSERT_TRUE(peer.bound());
    board::CapturedStdout out;
    // Refused for the length of the open only: the check of the flags below uses F_GETFL itself
    // and would fail if the refusal were still in force.
    refused_fcntl = c.refused_cmd;
    wpa_ctrl *ctrl = wpa_ctrl_open2(peer_path, nullptr);
    refused_fcntl = -1;
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(fcntl(ctrl->s, F_GETFL) & O_NONBLOCK, 0);

    peer.serve_replies({"PONG\n"});
    char buf[16];
    size_t len = sizeof buf;
    EXPECT_EQ(wpa_ctrl_request(ctrl, "PING", 4, buf, &len, nullptr), 0);
    EXPECT_EQ(field(buf, len), "PONG\n");
    wpa_ctrl_close(ctrl);

    std::vector<std::string> expected = {"wpa_ctrl_open2 bind to " + client_path("/tmp", 1) + "\n",
                                         "start to connect /tmp/wpa_peer \n"};
    append(expected, c.report);
    expected.push_back("wpa_ctrl_open2 open success \n");
    board::expect_reports(out.text(), expected);
}

// The two failures differ in what is reported: failing to set the flags leaves a message between
// the connect and the success, failing to read them leaves none. In both cases the socket ends up
// blocking.
const NonBlockCase non_block_cases[] = {
    {"setting_the_flags_fails", F_SETFL, {"fcntl(ctrl->s, O_NONBLOCK)\n"}},
    {"reading_the_flags_fails", F_GETFL, {}},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlNonBlocking, testing::ValuesIn(non_block_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WpaCtrlClose, NullDoesNothing) {
    board::CapturedStdout out;
    wpa_ctrl_close(nullptr);
    board::expect_reports(out.text(), {});
}

// --- requests ---------------------------------------------------------------

// A connection to a peer at peer_path, opened before the capture starts.
class WpaCtrlConnected : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use ctrl_ without
    // checking it. Each of them starts after one open, which has taken number 1 of the client
    // files.
    void SetUp() override {
        ASSERT_TRUE(peer_.bound());
        ctrl_ = wpa_ctrl_open2(peer_path, nullptr);
        ASSERT_NE(ctrl_, nullptr);
        // A blocking socket would hang the receive and send-retry tests.
        ASSERT_NE(fcntl(ctrl_->s, F_GETFL) & O_NONBLOCK, 0);
        // Remembers how many log records the open has made. Tests hand it to expect_reports so
        // that what they compare starts with the records of their own calls.
        mark_ = board::library_syslog().size();
    }
    void TearDown() override {
        // The serving thread is joined before the client's socket goes away, so that it does not
        // answer into a closed connection. If SetUp stopped early ctrl_ is still null, which
        // wpa_ctrl_close accepts.
        peer_.finish();
        wpa_ctrl_close(ctrl_);
    }

    Peer peer_{peer_path};
    wpa_ctrl *ctrl_ = nullptr;
    size_t mark_ = 0;
};

struct Message {
    std::string text;
    bool terminated;
    bool operator==(const Message &) const = default;
};
// Global because the callback receives the message and its length but nothing that could lead it
// to the test. The test that uses it clears it first.
std::vector<Message> messages;

// Reads the byte after the message, so it relies on the buffer having room for it. That is why an
// event may take at most one byte less than the capacity, and the flag records whether the zero
// was really there.
void record_message(char *msg, size_t len) {
    messages.push_back({field(msg, len), msg[len] == 0});
}

// `capacity` is the length handed in and `reply_len` the length handed back. `buffer` lists every
// byte that has changed, including remains of earlier events, because each datagram is received
// into the same buffer.
struct ReplyCase {
    const char *name;
    size_t capacity;
    std::vector<std::string> datagrams; // what the peer sends, in order
    bool with_callback;
    size_t reply_len;
    std::string buffer;                 // the buffer's first bytes afterwards; the rest untouched
    std::vector<std::string> delivered; // texts the callback got, each zero-terminated
};

class WpaCtrlReply : public WpaCtrlConnected, public testing::WithParamInterface<ReplyCase> {};

TEST_P(WpaCtrlReply, TakesReply) {
    const auto &c = GetParam();
    messages.clear();
    peer_.serve_replies(c.datagrams);
    // 16 bytes beyond the stated capacity are filled with a known value, so a write past the end
    // shows up in the comparison with `expected` instead of going unnoticed.
    std::string buf(c.capacity + 16, fill_byte);
    size_t len = c.capacity;

    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf.data(), &len,
                               c.with_callback ? record_message : nullptr),
              0);
    EXPECT_EQ(peer_.finish(), "PING") << "sent without terminator";
    EXPECT_EQ(len, c.reply_len);
    std::string expected = c.buffer;
    expected.resize(buf.size(), fill_byte);
    EXPECT_EQ(buf, expected);
    std::vector<Message> expected_messages;
    for (const auto &t : c.delivered) {
        expected_messages.push_back({t, true});
    }
    EXPECT_EQ(messages, expected_messages);
    board::expect_reports(out.text(), {}, mark_);
}

// At capacity 8 an 8-byte reply is stored whole, yet the length is 7: it is held to capacity - 1.
// Events are overwritten in place: after "<3>CTRL-EVENT-X" the reply "OK\n" replaces the first
// three bytes and leaves "CTRL-EVENT-X" behind. With a callback, events also get a closing zero,
// so "<3>EVENT-LONG" is delivered as the 7 bytes "<3>EVEN". Only a '<' in the first byte makes a
// message an event.
const ReplyCase reply_cases[] = {
    {"short", 16, {"PONG\n"}, false, 5, "PONG\n", {}},
    {"exactly_capacity", 8, {"12345678"}, false, 7, "12345678", {}},
    {"longer_than_capacity", 8, {"1234567890"}, false, 7, "12345678", {}},
    {"capacity_one", 1, {"x"}, false, 0, "x", {}},
    {"empty", 8, {""}, false, 0, "", {}},
    {"event_dropped", 32, {"<3>CTRL-EVENT-X", "OK\n"}, false, 3, "OK\nCTRL-EVENT-X", {}},
    {"event_to_callback",
     32,
     {"<3>CTRL-EVENT-X", "<3>SECOND", "OK\n"},
     true,
     3,
     "OK\nSECOND\0ENT-X\0"s,
     {"<3>CTRL-EVENT-X", "<3>SECOND"}},
    {"event_filling_buffer", 8, {"<3>EVENT-LONG", "OK"}, true, 2, "OK>EVEN\0"s, {"<3>EVEN"}},
    {"reply_after_event_is_not_event", 16, {"<3>EV", "x<y"}, true, 3, "x<yEV\0"s, {"<3>EV"}},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlReply, testing::ValuesIn(reply_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WpaCtrlConnected, TimeOutRestartsOnEventAndLateReplyStaysQueued) {
    // An event after 3 s restarts the 10 s wait; no reply follows.
    peer_.serve([](const Peer &p, const Datagram &d) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        p.send_to(d, "<3>CTRL-EVENT-LATE");
    });
    char buf[32];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "SCAN", 4, buf, &len, nullptr), -2);
    // 3 s until the event plus a fresh 10 s wait. Had the event not restarted the wait, the call
    // would have ended after about 10 s.
    EXPECT_GE(seconds_since(start), 13.0);
    EXPECT_EQ(len, sizeof buf);
    EXPECT_EQ(peer_.finish(), "SCAN");

    // The late reply is taken by the next request.
    ASSERT_TRUE(peer_.sender().has_value());
    ASSERT_TRUE(peer_.send_to(*peer_.sender(), "LATE-OK\n"));
    // The handler sends nothing; this round just takes the PING so that finish can return it. The
    // request is satisfied by the reply already queued, which shows that replies are matched by
    // order of arrival and not to their command.
    peer_.serve([](const Peer &, const Datagram &) {});
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), 0);
    EXPECT_EQ(field(buf, len), "LATE-OK\n");
    EXPECT_EQ(peer_.finish(), "PING");
    board::expect_reports(out.text(), {}, mark_);
}

volatile sig_atomic_t signals_caught = 0;
void count_signal(int) {
    signals_caught = signals_caught + 1;
}

TEST_F(WpaCtrlConnected, SignalRestartsWait) {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sa.sa_flags = 0; // no SA_RESTART: the wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    const pthread_t waiter = pthread_self();
    // The thread signals the waiting thread by its id, because a signal sent to the whole process
    // could be delivered to either. Two signals at 200 ms and 400 ms check that the wait resumes
    // more than once, and the reply at 600 ms ends it.
    peer_.serve([waiter](const Peer &p, const Datagram &d) {
        for (int i = 0; i < 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pthread_kill(waiter, SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        p.send_to(d, "PONG\n");
    });
    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), 0);
    EXPECT_EQ(field(buf, len), "PONG\n");
    EXPECT_EQ(signals_caught, 2);
    board::expect_reports(out.text(), {}, mark_);
}

// The client's socket stays connected to an address that is gone, so the kernel refuses the send
// with ECONNREFUSED. That error is not worth waiting on: one message, no retry, and the caller's
// length stays as it was.
TEST_F(WpaCtrlConnected, SendToVanishedPeerFailsAtOnce) {
    peer_.close_socket();
    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), -1);
    EXPECT_EQ(len, sizeof buf);
    board::expect_reports(out.text(),
                          {"wpa_ctrl_request send errno = " + std::to_string(ECONNREFUSED) + "\n"},
                          mark_);
}

// Fills the peer's receive queue from another socket, so that the client's
// non-blocking sends fail with EAGAIN. Returns the filler socket.
int fill_peer_queue(int *queued) {
    const int filler = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_GE(filler, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path, peer_path, sizeof peer_path);
    *queued = 0;
    // Sends until the kernel would have to wait. The number that fits depends on the system's
    // queue limit, so it is counted instead of assumed, and the caller uses the count to empty the
    // queue again.
    while (sendto(filler, "fill", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           4) {
        ++*queued;
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(*queued, 0);
    return filler;
}

std::string send_refused(int error) {
    return "wpa_ctrl_request send errno = " + std::to_string(error) + "\n";
}

TEST_F(WpaCtrlConnected, SendRetriesWhileQueueIsFull) {
    int queued = 0;
    const int filler = fill_peer_queue(&queued);

    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), -1);
    const double elapsed = seconds_since(start);
    const std::string text = out.text();
    const std::string report = send_refused(EAGAIN);
    size_t attempts = 0;
    // The number of attempts depends on real time, so it is counted from the output, and the
    // expected reports are then built from it. The bounds below still hold it to at least six.
    for (size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
        attempts++;
    }
    EXPECT_GE(attempts, 6U);
    EXPECT_GT(elapsed, 5.0);
    // n attempts have n - 1 pauses between them, so six attempts need at least 5 s. This would
    // catch retries that are made without a full second in between.
    EXPECT_GE(elapsed, static_cast<double>(attempts - 1)) << "attempts less than 1 s apart";
    board::expect_reports(text, std::vector<std::string>(attempts, report), mark_);

    // Only the filler's datagrams got through.
    for (int i = 0; i < queued; i++) {
        auto d = peer_.receive(0);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->text, "fill");
    }
    // Once the counted filler datagrams are out the queue must be empty; a PING that had slipped
    // in during the retries would turn up here.
    EXPECT_FALSE(peer_.receive(0).has_value());
    close(filler);
}

// Refusals of the send that a real socket does not give on demand.
struct RefusalCase {
    const char *name;
    int error;
    int refusals;
    int result;
    size_t attempts; // refused sends, each reported
    size_t pauses;   // one-second sleeps between them
};

class WpaCtrlSendRefusal : public WpaCtrlConnected,
                           public testing::WithParamInterface<RefusalCase> {};

TEST_P(WpaCtrlSendRefusal, RetriesOnlyWhileBusy) {
    const auto &c = GetParam();
    // The peer is set to answer only when the command is meant to arrive. Otherwise its thread
    // would sit in a 30 s wait that TearDown has to join, and it would compete with the check
    // below that nothing was received.
    if (c.result == 0) {
        peer_.serve_replies({"PONG\n"});
    }
    char buf[16];
    size_t len = sizeof buf;
    sleep_calls.clear();
    board::CapturedStdout out;
    const auto start = std::chrono::steady_clock::now();
    refusal_errno = c.error;
    refused_sends = c.refusals;
    record_sleeps = true;
    const int ret = wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr);
    record_sleeps = false;
    // The throughout case asks for 1000 refusals and uses 6, so the rest must be cancelled before
    // another send is made.
    refused_sends = 0;
    const double elapsed = seconds_since(start);

    EXPECT_EQ(ret, c.result);
    EXPECT_EQ(sleep_calls, std::vector<std::string>(c.pauses, "sleep(1)"));
    EXPECT_GE(elapsed, static_cast<double>(c.pauses));
    if (c.result == 0) {
        EXPECT_EQ(peer_.finish(), "PING");
        EXPECT_EQ(field(buf, len), "PONG\n");
    } else {
        EXPECT_FALSE(peer_.receive(0).has_value());
        EXPECT_EQ(len, sizeof buf);
    }
    board::expect_reports(out.text(), std::vector<std::string>(c.attempts, send_refused(c.error)),
                          mark_);
}

// Real time decides here: after the fifth one-second sleep slightly more than 5 s have passed, so
// the sixth refusal is the last. EBUSY and EAGAIN are retried, while ENOBUFS ends the request at
// its first refusal.
const RefusalCase refusal_cases[] = {
    {"busy_twice_then_sent", EBUSY, 2, 0, 2, 2},
    {"would_block_once_then_sent", EAGAIN, 1, 0, 1, 1},
    {"busy_throughout_ends", EBUSY, 1000, -1, 6, 5},
    {"no_buffer_space_fails_at_once", ENOBUFS, 1, -1, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlSendRefusal, testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Clocks for the send retry, by the number of the reading.
int real_clock(int, clockid_t id, struct timespec *ts) {
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}
int clocks_unreadable(int, clockid_t, struct timespec *) {
    errno = EINVAL;
    return -1;
}
// The first os_get_reltime tries both clocks.
int first_reading_fails(int reading, clockid_t id, struct timespec *ts) {
    // Readings 0 and 1 are the two clocks tried for the first refusal; from reading 2 on the real
    // clock answers. The library thus lacks a start time although later readings work.
    return reading < 2 ? clocks_unreadable(reading, id, ts) : real_clock(reading, id, ts);
}
int later_readings_fail(int reading, clockid_t id, struct timespec *ts) {
    // The opposite case: the start time is known from reading 0, but no later reading can be
    // compared with it.
    return reading < 1 ? real_clock(reading, id, ts) : clocks_unreadable(reading, id, ts);
}
// The pause's deadline is read from the same clock: readings just after boot
// keep it in the past, so a pause never waits for the machine's own uptime.
int clock_stands_still(int, clockid_t, struct timespec *ts) {
    *ts = {1, 0};
    return 0;
}
// Each reading is 1 ms earlier than the one before: 900 ms, 899 ms, 898 ms and so on, so the
// elapsed time comes out negative. The nanosecond part stays valid for the first 900 readings.
int clock_runs_backwards(int reading, clockid_t, struct timespec *ts) {
    *ts = {1, 900000000L - reading * 1000000L};
    return 0;
}
// The relative clock moves exactly 1 s between two refusals; the pauses'
// own deadlines are read off a monotonic clock long past them.
int boot_readings = 0;
// Reading 0 restarts the count, so the clock begins at 1000 s each time it is installed. After n
// pauses the difference is n seconds; at n = 5 it is exactly 5 and the retry goes on, at n = 6 it
// is over.
int one_second_per_pause(int reading, clockid_t id, struct timespec *ts) {
    if (reading == 0) {
        boot_readings = 0;
    }
    if (id == CLOCK_MONOTONIC) {
        *ts = {0, 0};
        return 0;
    }
    *ts = {1000 + boot_readings++, 0};
    return 0;
}

// A retry that does not end would never return: after 40 pauses the queue is
// drained, so the next send goes through and the test fails instead of hanging.
int stuck_peer_fd = -1;
void drain_when_stuck() {
    if (sleep_calls.size() > 40) {
        char buf[16];
        // Takes datagrams until recv reports that none is left. The sends that follow then
        // succeed, and the pause count no longer matches what the case expects.
        while (recv(stuck_peer_fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        }
    }
}

struct ClockCase {
    const char *name;
    int (*clock)(int reading, clockid_t id, struct timespec *ts);
    size_t pauses;
};

class WpaCtrlSendClock : public WpaCtrlConnected, public testing::WithParamInterface<ClockCase> {};

TEST_P(WpaCtrlSendClock, RetryEndsWhateverTheClocksDo) {
    const auto &c = GetParam();
    int queued = 0;
    const int filler = fill_peer_queue(&queued);
    char buf[16];
    size_t len = sizeof buf;
    sleep_calls.clear();
    fake_readings = 0;
    stuck_peer_fd = peer_.fd();
    board::CapturedStdout out;
    // Sleeps are only counted: with a clock that stands still, time would
    // not tell anyway.
    skip_sleeps = true;
    record_sleeps = true;
    after_sleep = drain_when_stuck;
    // The clock goes in last and comes out first, which keeps the readings it numbers to those
    // made by the request.
    fake_clock = c.clock;
    const int ret = wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr);
    fake_clock = nullptr;
    after_sleep = nullptr;
    record_sleeps = false;
    skip_sleeps = false;

    EXPECT_EQ(ret, -1);
    // Shows that the library's readings do arrive at the replaced clock; without that, the case
    // would be testing the real clock under another name.
    EXPECT_GT(fake_readings, 0);
    EXPECT_EQ(sleep_calls, std::vector<std::string>(c.pauses, "sleep(1)"));
    // One more message than pauses, because the sends surround them: with 5 pauses there are 6
    // refused attempts.
    board::expect_reports(out.text(), std::vector<std::string>(c.pauses + 1, send_refused(EAGAIN)),
                          mark_);
    close(filler);
}

// Judged by the clock while both readings work, else by the pauses made (5),
// and never more than 10 pauses. Exactly 5 s after the first refusal the
// retry is not over yet: a sixth pause, then the last attempt.
const ClockCase clock_cases[] = {
    {"clock_one_second_per_pause", one_second_per_pause, 6},
    {"clocks_unreadable", clocks_unreadable, 5},
    {"first_reading_fails", first_reading_fails, 5},
    {"later_readings_fail", later_readings_fail, 5},
    {"clock_stands_still", clock_stands_still, 10},
    {"clock_runs_backwards", clock_runs_backwards, 10},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlSendClock, testing::ValuesIn(clock_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WpaCtrlConnected, PollFailureEndsTheWait) {
    if (board::under_memcheck()) {
        GTEST_SKIP() << "memcheck emulates the descriptor limit: poll is not refused under it";
    }
    // With no descriptor allowed, poll refuses even one (EINVAL); the send
    // needs none.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const int ret = wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr);
    // Saved at once, since the setrlimit call that follows may change errno.
    const int err = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(len, sizeof buf);
    // The command went out before the wait failed, so it is in the peer's queue. It can be fetched
    // only now that the limit is restored, because receive calls poll as well.
    const auto sent = peer_.receive(0);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->text, "PING");
    board::expect_reports(out.text(), {}, mark_);
}

TEST_F(WpaCtrlConnected, ErrorWithoutDataEndsTheWait) {
    // The peer connects back to the client, then drops that link with the
    // client's command unread: the kernel flags the client's socket with
    // ECONNRESET, and the wait wakes with an error and nothing to read.
    ASSERT_EQ(
        connect(peer_.fd(), reinterpret_cast<const sockaddr *>(&ctrl_->local), sizeof ctrl_->local),
        0)
        << strerror(errno);
    // Waits for the command with poll and leaves it unread on purpose, so Peer::serve cannot be
    // used here: it would receive the datagram. Connecting to AF_UNSPEC then dissolves the link
    // while the command is still queued.
    std::thread dropper([fd = peer_.fd()] {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 30000) == 1) {
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            connect(fd, &unspec, sizeof unspec);
        }
    });
    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), -1);
    dropper.join();
    EXPECT_EQ(len, sizeof buf);
    board::expect_reports(out.text(), {}, mark_);
}

TEST_F(WpaCtrlConnected, WaitsOnDescriptorAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 2048) {
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    }
    lim.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    // Moves the connection to descriptor 1500, beyond the 1024 that an fd_set for select can hold.
    // The soft limit was raised first because dup2 refuses a number above it. The record takes
    // over the new number, so TearDown closes that one.
    ASSERT_EQ(dup2(ctrl_->s, 1500), 1500);
    close(ctrl_->s);
    ctrl_->s = 1500;

    peer_.serve_replies({"PONG\n"});
    char buf[16];
    size_t len = sizeof buf;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_request(ctrl_, "PING", 4, buf, &len, nullptr), 0);
    EXPECT_EQ(field(buf, len), "PONG\n");
    EXPECT_EQ(peer_.finish(), "PING");
    board::expect_reports(out.text(), {}, mark_);
}

// --- attach and detach ------------------------------------------------------

struct AttachCase {
    const char *name;
    bool attach;
    std::optional<std::string> reply; // none: the peer stays silent
    int result;
};

class WpaCtrlAttach : public WpaCtrlConnected, public testing::WithParamInterface<AttachCase> {};

TEST_P(WpaCtrlAttach, JudgesReply) {
    const auto &c = GetParam();
    if (c.reply) {
        peer_.serve_replies({*c.reply});
    } else {
        // The command is taken and not answered, so the call has to run into its timeout, which
        // gives -2 and not the -1 of a refusal.
        peer_.serve([](const Peer &, const Datagram &) {});
    }
    board::CapturedStdout out;
    EXPECT_EQ(c.attach ? wpa_ctrl_attach(ctrl_) : wpa_ctrl_detach(ctrl_), c.result);
    EXPECT_EQ(peer_.finish(), c.attach ? "ATTACH" : "DETACH");
    board::expect_reports(out.text(), {}, mark_);
}

// Success takes a reply of exactly three bytes that starts with OK; the third is not looked at, so
// "OKx" passes while "OK" and "OK\nx" do not. Detaching is judged in the same way.
const AttachCase attach_cases[] = {
    {"ok_newline", true, "OK\n", 0},        {"ok_any_third_byte", true, "OKx", 0},
    {"ok_without_newline", true, "OK", -1}, {"ok_and_more", true, "OK\nx", -1},
    {"fail", true, "FAIL\n", -1},           {"longer_than_buffer", true, "OK\n-------", -1},
    {"no_reply", true, std::nullopt, -2},   {"detach_ok", false, "OK\n", 0},
    {"detach_fail", false, "FAIL\n", -1},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlAttach, testing::ValuesIn(attach_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- receiving a queued datagram ---------------------------------------------

struct RecvCase {
    const char *name;
    size_t capacity;
    std::string datagram;
    size_t reply_len;
    std::string buffer;
};

class WpaCtrlRecv : public WpaCtrlConnected, public testing::WithParamInterface<RecvCase> {};

// The datagram is queued before the call, so no thread is needed. The fill bytes after the
// expected text show that wpa_ctrl_recv adds no closing zero, even when there is room for one.
TEST_P(WpaCtrlRecv, TakesQueuedDatagram) {
    const auto &c = GetParam();
    Datagram to{};
    to.from = ctrl_->local;
    to.from_len = sizeof to.from;
    ASSERT_TRUE(peer_.send_to(to, c.datagram));

    std::string buf(c.capacity + 16, fill_byte);
    size_t len = c.capacity;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_recv(ctrl_, buf.data(), &len), 0);
    EXPECT_EQ(len, c.reply_len);
    std::string expected = c.buffer;
    expected.resize(buf.size(), fill_byte);
    EXPECT_EQ(buf, expected);
    board::expect_reports(out.text(), {}, mark_);
}

// Unlike a request, a plain receive reports the full capacity: 8 bytes into a buffer of 8 give
// length 8, not 7. Longer datagrams are cut without an error, and an empty one counts as success
// with length 0.
const RecvCase recv_cases[] = {
    {"event", 32, "<3>CTRL-EVENT-SCAN-RESULTS ", 27, "<3>CTRL-EVENT-SCAN-RESULTS "},
    {"exactly_capacity", 8, "<3>EVENT", 8, "<3>EVENT"},
    {"cut_to_capacity", 8, "<3>EVENT-LONG", 8, "<3>EVENT"},
    {"empty", 8, "", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(, WpaCtrlRecv, testing::ValuesIn(recv_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// This returns at once only because the socket is non-blocking, which SetUp has checked. On
// failure neither the length nor the buffer may be touched.
TEST_F(WpaCtrlConnected, RecvWithNothingQueuedFails) {
    std::string buf(16, fill_byte);
    size_t len = 8;
    board::CapturedStdout out;
    EXPECT_EQ(wpa_ctrl_recv(ctrl_, buf.data(), &len), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(len, 8U);
    EXPECT_EQ(buf, std::string(16, fill_byte));
    board::expect_reports(out.text(), {}, mark_);
}

// --- clock and sleep ----------------------------------------------------------

struct SleepCase {
    const char *name;
    os_time_t sec;
    os_time_t usec;
    double at_least;
    std::vector<std::string> calls;
};

class OsSleep : public testing::TestWithParam<SleepCase> {};

TEST_P(OsSleep, SleepsBoth) {
    const auto &c = GetParam();
    sleep_calls.clear();
    record_sleeps = true;
    const auto start = std::chrono::steady_clock::now();
    os_sleep(c.sec, c.usec);
    const double elapsed = seconds_since(start);
    record_sleeps = false;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_EQ(sleep_calls, c.calls);
}

// A part that is zero makes no call at all, and the seconds are slept before the microseconds. The
// times are lower bounds, since a sleep may always run longer.
const SleepCase sleep_cases[] = {
    {"nothing", 0, 0, 0.0, {}},
    {"microseconds_only", 0, 300000, 0.3, {"usleep(300000)"}},
    {"seconds_only", 1, 0, 1.0, {"sleep(1)"}},
    {"seconds_then_microseconds", 1, 500000, 1.5, {"sleep(1)", "usleep(500000)"}},
};

INSTANTIATE_TEST_SUITE_P(, OsSleep, testing::ValuesIn(sleep_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A negative length is no pause: neither sleep nor usleep is called. Were it
// taken for a length, it would be one of more than a hundred years; the
// interposed calls only record it here.
struct NegativeCase {
    const char *name;
    os_time_t sec;
    os_time_t usec;
};

// A plain function wins over the template above when both match, so this one prints the negative
// cases.
[[maybe_unused]] void PrintTo(const NegativeCase &c, std::ostream *os) {
    *os << c.name;
}

class OsSleepNegative : public testing::TestWithParam<NegativeCase> {};

TEST_P(OsSleepNegative, ReturnsAtOnce) {
    const auto &c = GetParam();
    sleep_calls.clear();
    // Set before the call so that a mistake in the library shows as a recorded entry instead of a
    // test that never returns.
    skip_sleeps = true;
    record_sleeps = true;
    os_sleep(c.sec, c.usec);
    record_sleeps = false;
    skip_sleeps = false;
    EXPECT_EQ(sleep_calls, std::vector<std::string>{});
}

// Either part may be negative, or both. LONG_MIN is included because it has no positive
// counterpart in its type, so code that negates the value first would go wrong on it.
const NegativeCase negative_cases[] = {
    {"seconds", -1, 0},
    {"microseconds", 0, -5},
    {"both", -1, -5},
    {"most_negative_seconds", LONG_MIN, 0},
};

INSTANTIATE_TEST_SUITE_P(, OsSleepNegative, testing::ValuesIn(negative_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OsGetReltime, ReadsBootClock) {
    timespec before{};
    timespec after{};
    os_reltime t{-1, -1};
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &before), 0);
    ASSERT_EQ(os_get_reltime(&t), 0);
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &after), 0);
    // The library's reading must lie between two of the test's own. Nanoseconds are cut to whole
    // microseconds on both sides, as rounding up could put the first bound above a reading made in
    // the same microsecond.
    const long long us = t.sec * 1000000LL + t.usec;
    EXPECT_GE(us, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
    EXPECT_LE(us, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
    EXPECT_GE(t.usec, 0);
    EXPECT_LT(t.usec, 1000000);

    // Monotonic, and it moves with a pause.
    os_reltime later{};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(os_get_reltime(&later), 0);
    // The microsecond difference may be negative and the sum still comes out right: from 5 s
    // 900000 to 6 s 100000 it is 1000000 - 800000 = 200000.
    EXPECT_GE((later.sec - t.sec) * 1000000LL + (later.usec - t.usec), 200000);
}

TEST(OsGetReltime, FallsBackToMonotonicForGood) {
    refuse_boottime = true;
    os_reltime t{-1, -1};
    timespec before{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
    // The test's own reading just above was counted as well, so the count starts again here and
    // what follows belongs to the library.
    monotonic_reads = 0;
    ASSERT_EQ(os_get_reltime(&t), 0);
    EXPECT_EQ(boottime_reads, 1);
    EXPECT_EQ(monotonic_reads, 1);
    EXPECT_GE(t.sec * 1000000LL + t.usec, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
    EXPECT_LT(t.usec, 1000000);

    ASSERT_EQ(os_get_reltime(&t), 0);
    // The count of refused readings stays at 1 while the monotonic count goes to 2: the second
    // call went straight to the fallback, so the choice outlives the call that made it.
    EXPECT_EQ(boottime_reads, 1) << "boot-time clock tried again";
    EXPECT_EQ(monotonic_reads, 2);
    refuse_boottime = false;
}

} // namespace
