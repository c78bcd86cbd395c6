// The control-socket client fed any datagrams by a peer inside this process:
// replies, "<" messages, empty and oversized datagrams, replies queued ahead of
// the request that takes them. The peer keeps a model of what it has queued,
// so every result, length and reply byte is checked, not only the sanitizers.
// When the process may have a /run of its own (a private mount namespace), a
// second peer plays the daemon at its fixed socket path and the library's own
// two connections are fuzzed the same way: commands and event waits.
#include <fuzzer/FuzzedDataProvider.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "supplicant/wifi_interface.h"
#include "tests/fuzz/daemon_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr char fill = '\xa5';
constexpr size_t max_capacity = 5000;
constexpr size_t max_oversized = 65000;

std::string dir;       // this run's directory: peer socket and client files
std::string peer_path; // a peer bound to a file
std::string peer_name; // a peer bound to an abstract name
int peer_fd = -1;      // the first
int abstract_fd = -1;  // the second

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

int bound_peer(const sockaddr_un &addr) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    require(fd >= 0, "peer socket");
    require(bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0, "peer bind");
    return fd;
}

void remove_dir() {
    unlink(peer_path.c_str());
    rmdir(dir.c_str());
}

// Once no connection is open, the directory holds the peer's file alone.
bool dir_holds_only_peer() {
    DIR *d = opendir(dir.c_str());
    require(d != nullptr, "run directory readable");
    bool only = true;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        only = only && (name == "." || name == ".." || name == "peer");
    }
    closedir(d);
    return only;
}

size_t kept(size_t received, size_t capacity) {
    return received == capacity && capacity > 0 ? capacity - 1 : received;
}

bool is_message(const std::string &d) {
    return !d.empty() && d[0] == '<';
}

// What the peer has queued on the client's socket, oldest first.
std::deque<std::string> queued;

bool peer_send(int fd, const wpa_ctrl &ctrl, const std::string &d) {
    const ssize_t n = sendto(fd, d.data(), d.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&ctrl.local), sizeof ctrl.local);
    if (n < 0) {
        require(errno == EAGAIN || errno == EMSGSIZE || errno == ENOBUFS, "peer send");
        return false;
    }
    require(static_cast<size_t>(n) == d.size(), "whole datagram sent");
    queued.push_back(d);
    return true;
}

// The one datagram the client sent, exactly the command's bytes.
void expect_command(int fd, const std::string &cmd) {
    std::vector<char> buf(cmd.size() + 16);
    const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    require(n == static_cast<ssize_t>(cmd.size()), "command sent whole, without a terminator");
    require(memcmp(buf.data(), cmd.data(), cmd.size()) == 0, "command bytes as given");
    require(recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) < 0, "one datagram per command");
}

std::string datagram(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        const size_t size = in.ConsumeIntegralInRange<size_t>(4000, max_oversized);
        std::string d(size, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
        if (in.ConsumeBool()) {
            d[0] = '<';
        }
        return d;
    }
    return in.ConsumeRandomLengthString(9000);
}

bool has_reply() {
    for (const std::string &d : queued) {
        if (!is_message(d)) {
            return true;
        }
    }
    return false;
}

// Messages the callback saw, for comparison with the model.
std::vector<std::string> seen;
size_t cb_capacity;
const char *cb_buffer;

void on_message(char *msg, size_t len) {
    require(msg == cb_buffer, "message in the reply buffer");
    require(len < cb_capacity, "message length below the capacity");
    require(msg[len] == '\0', "message terminated");
    seen.emplace_back(msg, len);
}

void check_request(FuzzedDataProvider &in, wpa_ctrl *ctrl, int fd) {
    if (!has_reply() && !peer_send(fd, *ctrl, in.ConsumeRandomLengthString(200))) {
        return;
    }
    if (!has_reply()) {
        return; // the reply queued was itself a "<" message
    }
    const std::string cmd = in.ConsumeRandomLengthString(64);
    const size_t capacity = in.ConsumeIntegralInRange<size_t>(1, max_capacity);
    const bool with_cb = in.ConsumeBool();
    // Exactly the capacity, so a write past it is caught.
    const std::unique_ptr<char[]> reply(new char[capacity]);
    memset(reply.get(), fill, capacity);
    size_t len = capacity;
    seen.clear();
    cb_capacity = capacity;
    cb_buffer = reply.get();

    const int ret = wpa_ctrl_request(ctrl, cmd.data(), cmd.size(), reply.get(), &len,
                                     with_cb ? on_message : nullptr);
    require(ret == 0, "a queued reply is taken");
    expect_command(fd, cmd);

    size_t messages = 0;
    while (is_message(queued.front())) {
        const std::string &m = queued.front();
        if (with_cb) {
            require(messages < seen.size(), "every message passed to the callback");
            const size_t n = kept(std::min(m.size(), capacity), capacity);
            require(seen[messages] == m.substr(0, n), "message bytes as sent");
        }
        ++messages;
        queued.pop_front();
    }
    require(seen.size() == (with_cb ? messages : 0), "callback once per message");
    const std::string d = queued.front();
    queued.pop_front();
    const size_t n = kept(std::min(d.size(), capacity), capacity);
    require(len == n, "reply length kept below the capacity");
    require(memcmp(reply.get(), d.data(), n) == 0, "reply bytes as sent");
}

void check_recv(FuzzedDataProvider &in, wpa_ctrl *ctrl) {
    const size_t capacity = in.ConsumeIntegralInRange<size_t>(1, max_capacity);
    const std::unique_ptr<char[]> reply(new char[capacity]);
    memset(reply.get(), fill, capacity);
    size_t len = capacity;
    const int ret = wpa_ctrl_recv(ctrl, reply.get(), &len);
    if (queued.empty()) {
        require(ret == -1 && len == capacity, "nothing queued: -1 at once, length untouched");
        return;
    }
    const std::string d = queued.front();
    queued.pop_front();
    const size_t n = std::min(d.size(), capacity);
    require(ret == 0 && len == n, "one datagram, cut to the capacity");
    require(memcmp(reply.get(), d.data(), n) == 0, "datagram bytes as sent");
}

void check_attach(FuzzedDataProvider &in, wpa_ctrl *ctrl, int fd) {
    if (!has_reply()) {
        std::string d = in.ConsumeBool() ? "OK\n" : in.ConsumeRandomLengthString(16);
        if (!peer_send(fd, *ctrl, d) || !has_reply()) {
            return;
        }
    }
    const bool attach = in.ConsumeBool();
    const int ret = attach ? wpa_ctrl_attach(ctrl) : wpa_ctrl_detach(ctrl);
    expect_command(fd, attach ? "ATTACH" : "DETACH");
    while (is_message(queued.front())) {
        queued.pop_front();
    }
    const std::string d = queued.front();
    queued.pop_front();
    const bool ok = kept(std::min<size_t>(d.size(), 10), 10) == 3 && d.compare(0, 2, "OK") == 0;
    require(ret == (ok ? 0 : -1), "subscribed exactly on a 3-byte OK reply");
}

wpa_ctrl *open_connection(FuzzedDataProvider &in, int &fd) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        fd = peer_fd;
        return wpa_ctrl_open2(peer_path.c_str(), dir.c_str());
    case 1:
        fd = abstract_fd;
        return wpa_ctrl_open2(("@abstract:" + peer_name).c_str(), dir.c_str());
    case 2: {
        // Any name, but never outside this run's directory.
        std::string name = in.ConsumeRandomLengthString(160);
        for (char &c : name) {
            c = c == '/' || c == '\0' ? '_' : c;
        }
        fd = peer_fd;
        return wpa_ctrl_open2((dir + "/" + name).c_str(), dir.c_str());
    }
    default: {
        std::string name = in.ConsumeRandomLengthString(160);
        for (char &c : name) {
            c = c == '\0' ? '_' : c;
        }
        fd = abstract_fd;
        return wpa_ctrl_open2(("@abstract:" + peer_name + name).c_str(), dir.c_str());
    }
    }
}

// The library's own connections, to a peer at the daemon's socket path.
int daemon_fd = -1;
sockaddr_un ctrl_addr{};    // where the command connection is bound
sockaddr_un monitor_addr{}; // and the event connection
std::deque<std::string> ctrl_queued;
std::deque<std::string> monitor_queued;

// Opens the library's two connections to a peer at the daemon's socket path.
bool connect_library() {
    daemon_fd = daemon_peer::bind_daemon();
    return daemon_fd >= 0 && daemon_peer::connect_library(daemon_fd, &ctrl_addr, &monitor_addr);
}

// Bytes queued to the library's connections, kept well inside the peer's
// send buffer so that the closing reply of an input always fits.
size_t queued_bytes() {
    size_t total = 0;
    for (const std::deque<std::string> *q : {&ctrl_queued, &monitor_queued}) {
        for (const std::string &d : *q) {
            total += d.size();
        }
    }
    return total;
}

bool daemon_send(const sockaddr_un &to, std::deque<std::string> &model, const std::string &d,
                 bool closing = false) {
    if (!closing && queued_bytes() + d.size() > 100000) {
        return false;
    }
    const ssize_t n = sendto(daemon_fd, d.data(), d.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (n < 0) {
        require(errno == EAGAIN || errno == EMSGSIZE || errno == ENOBUFS, "daemon send");
        return false;
    }
    model.push_back(d);
    return true;
}

bool ctrl_has_reply() {
    for (const std::string &d : ctrl_queued) {
        if (!is_message(d)) {
            return true;
        }
    }
    return false;
}

std::string c_text(FuzzedDataProvider &in, size_t max) {
    std::string t = in.ConsumeRandomLengthString(max);
    return t.substr(0, strnlen(t.c_str(), t.size()));
}

// wifi_command with a reply queued: the result, the length and the bytes.
void check_command(const std::string &cmd, size_t capacity) {
    const std::unique_ptr<char[]> reply(new char[capacity]);
    memset(reply.get(), fill, capacity);
    size_t len = capacity;
    const int ret = wifi_command(cmd.c_str(), reply.get(), &len);
    expect_command(daemon_fd, cmd);
    // With no room, not even the "<" of a message is seen: the first datagram
    // is the reply.
    while (capacity > 0 && is_message(ctrl_queued.front())) {
        ctrl_queued.pop_front();
    }
    const std::string d = ctrl_queued.front();
    ctrl_queued.pop_front();
    const size_t n = kept(std::min(d.size(), capacity), capacity);
    require(len == n && memcmp(reply.get(), d.data(), n) == 0, "command reply as sent");
    const bool refused = n >= 4 && memcmp(d.data(), "FAIL", 4) == 0;
    require(ret == (refused ? -1 : 0), "a FAIL reply is -1, any other 0");
    if (!refused && cmd.compare(0, 4, "PING") == 0 && len < capacity) {
        require(reply[len] == '\0', "a PING reply is terminated");
    }
}

// wifi_ctrl_recv_event that waits no time: it takes queued messages until
// one holds the event, or answers -3 when none is left.
void check_event_wait(FuzzedDataProvider &in) {
    const int buffer_len = in.ConsumeIntegralInRange<int>(-1, static_cast<int>(max_capacity));
    const std::string event = c_text(in, 32);
    const size_t capacity = buffer_len > 0 ? static_cast<size_t>(buffer_len) : 1;
    const std::unique_ptr<char[]> reply(new char[capacity]);
    memset(reply.get(), fill, capacity);
    size_t len = 12345;
    errno = 0;
    const int ret = wifi_ctrl_recv_event(reply.get(), buffer_len, &len, event.c_str(), 0);
    const int wait_errno = errno;
    if (buffer_len <= 0) {
        require(ret < 0 && len == 12345, "no buffer: failure without touching anything");
        return;
    }
    while (!monitor_queued.empty()) {
        const std::string d = monitor_queued.front();
        monitor_queued.pop_front();
        // At most one byte short of the buffer, so the text stays terminated.
        const std::string got = d.substr(0, std::min(d.size(), capacity - 1));
        if (strstr(got.c_str(), event.c_str()) != nullptr) {
            require(ret == 0 && len == got.size(), "the message with the event");
            require(memcmp(reply.get(), got.data(), got.size()) == 0 && reply[len] == '\0',
                    "message bytes as sent, terminated");
            return;
        }
    }
    // libFuzzer's own timer signal can cut the last, empty wait short; an
    // interrupted wait is not resumed.
    require((ret == -3 || (ret == -1 && wait_errno == EINTR)) && len == capacity,
            "nothing left: -3");
    for (size_t i = 0; i < capacity; ++i) {
        require(reply[i] == 0, "a wait that times out leaves the buffer zeroed");
    }
}

void fuzz_library_connections(FuzzedDataProvider &in) {
    ctrl_queued.clear();
    monitor_queued.clear();
    for (int op = 0; op < 32 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            daemon_send(ctrl_addr, ctrl_queued, datagram(in));
            break;
        case 1:
            daemon_send(monitor_addr, monitor_queued, datagram(in));
            break;
        case 2: {
            if (!ctrl_has_reply() &&
                !daemon_send(ctrl_addr, ctrl_queued, in.ConsumeRandomLengthString(200))) {
                break;
            }
            if (ctrl_has_reply()) {
                const std::string cmd = c_text(in, 64);
                // A capacity of 0 too: nothing may be written then.
                check_command(cmd, in.ConsumeIntegralInRange<size_t>(0, max_capacity));
            }
            break;
        }
        default:
            check_event_wait(in);
            break;
        }
    }
    // Nothing may stay queued for the next input, messages after the last
    // reply included.
    while (!ctrl_queued.empty()) {
        if (!ctrl_has_reply()) {
            require(daemon_send(ctrl_addr, ctrl_queued, "OK\n", true), "closing reply queued");
        }
        check_command("PING", max_capacity);
    }
    while (!monitor_queued.empty()) {
        char buf[16];
        size_t len = 0;
        monitor_queued.pop_front();
        require(wifi_ctrl_recv_event(buf, sizeof buf, &len, "", 0) == 0, "drained");
    }
}

bool library_connected = false;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    if (daemon_peer::private_run()) {
        library_connected = connect_library();
        // The client socket files are in the machine's /tmp: none stays behind.
        atexit(wifi_close_supplicant_connection);
    }
    if (!library_connected) {
        fprintf(stderr, "no private /run here: the library's own connections are not fuzzed\n");
    }
    char templ[] = "/tmp/merrow-fuzz-XXXXXX";
    require(mkdtemp(templ) != nullptr, "run directory");
    dir = templ;
    peer_path = dir + "/peer";
    peer_name = "merrow-fuzz-" + std::to_string(getpid());
    atexit(remove_dir);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, peer_path.c_str(), peer_path.size());
    peer_fd = bound_peer(addr);
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    memcpy(abstract.sun_path + 1, peer_name.c_str(), peer_name.size());
    abstract_fd = bound_peer(abstract);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (library_connected && in.ConsumeBool()) {
        fuzz_library_connections(in);
        return 0;
    }
    int fd = -1;
    wpa_ctrl *ctrl = open_connection(in, fd);
    if (ctrl == nullptr) {
        require(dir_holds_only_peer(), "a failed open leaves no file");
        return 0;
    }
    queued.clear();
    const std::string client = ctrl->local.sun_path;
    const int s = ctrl->s;
    require(s >= 0 && (fcntl(s, F_GETFL) & O_NONBLOCK) != 0, "non-blocking socket");

    for (int op = 0; op < 32 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            peer_send(fd, *ctrl, datagram(in));
            break;
        case 1:
            check_request(in, ctrl, fd);
            break;
        case 2:
            check_recv(in, ctrl);
            break;
        case 3:
            check_attach(in, ctrl, fd);
            break;
        default:
            require(wpa_ctrl_get_fd(ctrl) == s, "the connection's descriptor");
            break;
        }
    }

    wpa_ctrl_close(ctrl);
    require(dir_holds_only_peer(), "close removes the client file");
    struct stat st;
    require(lstat(client.c_str(), &st) != 0 && errno == ENOENT, "close removes the client file");
    require(fcntl(s, F_GETFD) == -1 && errno == EBADF, "close closes the socket");
    char drain[16];
    require(recv(fd, drain, sizeof drain, MSG_DONTWAIT) < 0, "no command left unread");
    return 0;
}
