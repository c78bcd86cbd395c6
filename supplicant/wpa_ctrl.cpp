// The control-socket client: one UNIX datagram socket per connection, bound to
// a client socket file of its own and connected to the daemon's socket.
#include "host/report.h"
#include "supplicant/os_time.h"
#include "supplicant/wifi_interface.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char abstract_prefix[] = "@abstract:";
constexpr size_t abstract_prefix_len = sizeof abstract_prefix - 1;
constexpr size_t path_field = sizeof(sockaddr_un::sun_path);
constexpr int reply_timeout_ms = 10000;
constexpr os_time_t send_retry_secs = 5;

// Bumped once per created socket and never reset, so each connection of the
// process gets its own client socket file.
int counter;

[[nodiscard]] bool is_abstract(const char *ctrl_path) {
    return strncmp(ctrl_path, abstract_prefix, abstract_prefix_len) == 0;
}

// The name must fit the path field: a plain path with its terminator, an
// abstract name after the leading zero byte.
[[nodiscard]] bool ctrl_path_fits(const char *ctrl_path) {
    if (is_abstract(ctrl_path)) {
        return strnlen(ctrl_path + abstract_prefix_len, path_field) < path_field;
    }
    return strnlen(ctrl_path, path_field) < path_field;
}

// Length of a datagram of `received` bytes in a buffer of `capacity`: one byte
// is kept back from a full buffer so the caller can terminate it.
[[nodiscard]] size_t kept_length(size_t received, size_t capacity) {
    return received == capacity && capacity > 0 ? capacity - 1 : received;
}

// Whether the send retry has run its course. The clock decides while both
// readings work; without them the one-second pauses are counted instead, and
// twice that many end the retry whatever the clock says.
[[nodiscard]] bool send_retry_over(const struct os_reltime &started_at, bool timed, int pauses) {
    if (pauses >= 2 * send_retry_secs) {
        return true;
    }
    struct os_reltime now = {0, 0};
    if (timed && os_get_reltime(&now) == 0) {
        return os_reltime_expired(&now, &started_at, send_retry_secs);
    }
    return pauses >= send_retry_secs;
}

[[nodiscard]] int wpa_ctrl_attach_helper(struct wpa_ctrl *ctrl, int attach) {
    char buf[10];
    size_t len = sizeof buf;
    const int ret =
        wpa_ctrl_request(ctrl, attach != 0 ? "ATTACH" : "DETACH", 6, buf, &len, nullptr);
    if (ret < 0) {
        return ret;
    }
    if (len == 3 && memcmp(buf, "OK", 2) == 0) {
        return 0;
    }
    return -1;
}

} // namespace

struct wpa_ctrl *wpa_ctrl_open2(const char *ctrl_path, const char *cli_path) {
    if (ctrl_path == nullptr) {
        wifi_report("%s ctrl_path is NULL!\n", __func__);
        return nullptr;
    }
    // Refused rather than cut: a cut name would reach some other socket.
    if (!ctrl_path_fits(ctrl_path)) {
        wifi_report("%s ctrl_path too long!\n", __func__);
        return nullptr;
    }

    auto *ctrl = static_cast<struct wpa_ctrl *>(calloc(1, sizeof(struct wpa_ctrl)));
    if (ctrl == nullptr) {
        wifi_report("%s ctrl is NULL!\n", __func__);
        return nullptr;
    }

    // Close-on-exec: the shell commands and the daemon the host starts must
    // not hold the connection.
    ctrl->s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctrl->s < 0) {
        wifi_report("%s ctrl->s %d error:%s\n", __func__, ctrl->s, strerror(errno));
        free(ctrl);
        return nullptr;
    }

    // The file bind makes takes the socket's mode less the umask: with the
    // socket 0600 first, no other user can queue forged replies or events in
    // it before the connect shuts out every sender but the daemon.
    if (fchmod(ctrl->s, S_IRUSR | S_IWUSR) != 0) {
        wifi_report("%s ctrl->s %d error:%s\n", __func__, ctrl->s, strerror(errno));
        close(ctrl->s);
        free(ctrl);
        return nullptr;
    }

    ctrl->local.sun_family = AF_UNIX;
    counter++;
    int tries = 0;
    for (;;) {
        if (cli_path != nullptr && cli_path[0] == '/') {
            snprintf(ctrl->local.sun_path, sizeof ctrl->local.sun_path, "%s/wpa_ctrl_%d-%d",
                     cli_path, static_cast<int>(getpid()), counter);
        } else {
            snprintf(ctrl->local.sun_path, sizeof ctrl->local.sun_path, "/tmp/wpa_ctrl_%d-%d",
                     static_cast<int>(getpid()), counter);
        }
        tries++;
        wifi_report("%s bind to %s\n", __func__, ctrl->local.sun_path);
        if (bind(ctrl->s, reinterpret_cast<struct sockaddr *>(&ctrl->local), sizeof ctrl->local) ==
            0) {
            break;
        }
        // A file left by an earlier process with our pid and counter.
        if (errno == EADDRINUSE && tries < 2) {
            unlink(ctrl->local.sun_path);
            continue;
        }
        close(ctrl->s);
        free(ctrl);
        wifi_report("%s bind failed !\n", __func__);
        return nullptr;
    }

    // The whole record is passed to connect, so an abstract name is all 107
    // bytes after the leading zero, trailing zeros included.
    ctrl->dest.sun_family = AF_UNIX;
    if (is_abstract(ctrl_path)) {
        const char *name = ctrl_path + abstract_prefix_len;
        memcpy(ctrl->dest.sun_path + 1, name, strnlen(name, path_field - 1));
    } else {
        memcpy(ctrl->dest.sun_path, ctrl_path, strnlen(ctrl_path, path_field - 1));
    }
    wifi_report("start to connect %s \n", ctrl->dest.sun_path);
    if (connect(ctrl->s, reinterpret_cast<struct sockaddr *>(&ctrl->dest), sizeof ctrl->dest) !=
        0) {
        close(ctrl->s);
        unlink(ctrl->local.sun_path);
        free(ctrl);
        wifi_report("%s connect failed!\n", __func__);
        return nullptr;
    }

    // Failing to go non-blocking is not fatal: the socket stays blocking.
    const int flags = fcntl(ctrl->s, F_GETFL);
    if (flags >= 0 && fcntl(ctrl->s, F_SETFL, flags | O_NONBLOCK) < 0) {
        wifi_report("fcntl(ctrl->s, O_NONBLOCK)\n");
    }

    wifi_report("%s open success \n", __func__);
    return ctrl;
}

void wpa_ctrl_close(struct wpa_ctrl *ctrl) {
    if (ctrl == nullptr) {
        return;
    }
    unlink(ctrl->local.sun_path);
    if (ctrl->s >= 0) {
        close(ctrl->s);
    }
    free(ctrl);
}

int wpa_ctrl_request(struct wpa_ctrl *ctrl, const char *cmd, size_t cmd_len, char *reply,
                     size_t *reply_len, void (*msg_cb)(char *msg, size_t len)) {
    errno = 0;
    struct os_reltime started_at = {0, 0};
    bool timed = false; // started_at holds the time of the first refusal
    int pauses = 0;     // one follows every refusal that does not end the request
    for (;;) {
        if (send(ctrl->s, cmd, cmd_len, 0) >= 0) {
            break;
        }
        const int err = errno;
        wifi_report("%s send errno = %d\n", __func__, err);
        if (err != EAGAIN && err != EBUSY) {
            return -1;
        }
        if (pauses == 0) {
            timed = os_get_reltime(&started_at) == 0;
        } else if (send_retry_over(started_at, timed, pauses)) {
            return -1;
        }
        os_sleep(1, 0);
        pauses++;
    }

    for (;;) {
        // poll rather than select: a descriptor at or above 1024 does not fit
        // an fd_set.
        struct pollfd pfd = {ctrl->s, POLLIN, 0};
        const int res = poll(&pfd, 1, reply_timeout_ms);
        if (res < 0) {
            // A signal restarts the wait with the full time-out.
            if (errno == EINTR) {
                continue;
            }
            return res;
        }
        if (res == 0) {
            return -2;
        }
        // Error or hang-up without data: waiting again would return at once,
        // so it counts as a failed receive.
        if ((pfd.revents & POLLIN) == 0) {
            return -1;
        }

        const size_t capacity = *reply_len;
        const ssize_t received = recv(ctrl->s, reply, capacity, 0);
        if (received < 0) {
            return static_cast<int>(received);
        }
        const size_t len = kept_length(static_cast<size_t>(received), capacity);
        if (received > 0 && reply[0] == '<') {
            // An unsolicited message, not the reply; wait on.
            if (msg_cb != nullptr) {
                reply[len] = '\0';
                msg_cb(reply, len);
            }
            continue;
        }
        *reply_len = len;
        return 0;
    }
}

int wpa_ctrl_attach(struct wpa_ctrl *ctrl) {
    return wpa_ctrl_attach_helper(ctrl, 1);
}

int wpa_ctrl_detach(struct wpa_ctrl *ctrl) {
    return wpa_ctrl_attach_helper(ctrl, 0);
}

int wpa_ctrl_recv(struct wpa_ctrl *ctrl, char *reply, size_t *reply_len) {
    const ssize_t res = recv(ctrl->s, reply, *reply_len, 0);
    if (res < 0) {
        return static_cast<int>(res);
    }
    *reply_len = static_cast<size_t>(res);
    return 0;
}

int wpa_ctrl_get_fd(struct wpa_ctrl *ctrl) {
    return ctrl->s;
}
