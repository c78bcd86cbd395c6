// A peer that plays the daemon at its fixed socket path, for fuzz targets that
// drive the library's own two connections: a /run of the process's own (so
// nothing on the machine changes) and the library connected to the peer.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "supplicant/wifi_interface.h"

namespace daemon_peer {

constexpr char socket_path[] = "/var/run/wpa_supplicant/wlan0";

inline bool write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A /run of this process's own, in a private mount namespace (a user
// namespace too when not root); nothing on the machine's file system changes.
inline bool private_run() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    char run[PATH_MAX];
    if (realpath("/var/run", run) == nullptr ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("merrow-fuzz-run", run, "tmpfs", 0, "mode=755") != 0) {
        return false;
    }
    return mkdir("/var/run/wpa_supplicant", 0755) == 0;
}

// The daemon's end, bound at its socket path, non-blocking; -1 on failure.
inline int bind_daemon() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, socket_path, sizeof socket_path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the library's two connections to the peer at `fd`, answering their
// ATTACH from a thread; `ctrl` and `monitor` get the addresses they are bound
// at. The command connection is opened just before the event connection, so
// its counter is one less.
inline bool connect_library(int fd, sockaddr_un *ctrl, sockaddr_un *monitor) {
    std::thread answer([fd, monitor] {
        char buf[64];
        socklen_t len = sizeof *monitor;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) == 1 &&
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(monitor), &len) == 6) {
            sendto(fd, "OK\n", 3, 0, reinterpret_cast<sockaddr *>(monitor), len);
        }
    });
    const int ret = wifi_connect_to_supplicant();
    answer.join();
    int pid = 0;
    int n = 0;
    if (ret != 0 || sscanf(monitor->sun_path, "/tmp/wpa_ctrl_%d-%d", &pid, &n) != 2) {
        return false;
    }
    *ctrl = sockaddr_un{};
    ctrl->sun_family = AF_UNIX;
    snprintf(ctrl->sun_path, sizeof ctrl->sun_path, "/tmp/wpa_ctrl_%d-%d", pid, n - 1);
    return true;
}

} // namespace daemon_peer
