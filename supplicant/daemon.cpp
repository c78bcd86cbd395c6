// Finding a running wpa_supplicant through /proc, or starting one.
#include "host/report.h"
#include "supplicant/wifi_interface.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr char IFACE_DIR[] = "/usr/sbin/wpa_supplicant";
constexpr char supplicant_name[] = "wpa_supplicant";

// A descriptor owned by one call; errno survives the close.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// The entries of one directory read in turn from a fixed buffer, so the
// search allocates nothing (opendir takes a heap buffer of its own).
class DirEntries {
  public:
    explicit DirEntries(int fd) : fd_(fd) {}

    // Name of the next entry, or null at the end or on a read error.
    const char *next() {
        for (;;) {
            if (pos_ >= len_) {
                const ssize_t got = getdents64(fd_, buf_, sizeof buf_);
                if (got <= 0) {
                    return nullptr;
                }
                len_ = static_cast<size_t>(got);
                pos_ = 0;
            }
            // Each record: inode, offset, its own length, type, terminated name.
            constexpr size_t name_at = offsetof(struct dirent64, d_name);
            unsigned short reclen = 0;
            if (len_ - pos_ < name_at) {
                return nullptr;
            }
            memcpy(&reclen, buf_ + pos_ + offsetof(struct dirent64, d_reclen), sizeof reclen);
            if (reclen <= name_at || reclen > len_ - pos_) {
                return nullptr;
            }
            const char *name = buf_ + pos_ + name_at;
            pos_ += reclen;
            if (memchr(name, '\0', reclen - name_at) != nullptr) {
                return name;
            }
        }
    }

  private:
    int fd_;
    alignas(struct dirent64) char buf_[4096] = {};
    size_t len_ = 0;
    size_t pos_ = 0;
};

// Marks every descriptor above standard error close-on-exec: the daemon then
// keeps none of the host's sockets and files, while a failed exec can still
// report through them (the system log's among them).
void close_host_descriptors_on_exec() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Kernels before 5.11: one at a time, up to the descriptor limit.
    rlim_t end = 1024;
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        end = lim.rlim_cur < INT_MAX ? lim.rlim_cur : INT_MAX;
    }
    for (int fd = 3; static_cast<rlim_t>(fd) < end; ++fd) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

// The daemon outlives its host and logs to the system log (-s): holding the
// host's standard streams would keep a pipe reading the host's output open
// until the daemon ends. Returns a close-on-exec copy of standard output, so a
// failed exec can still report there, or -1.
int detach_standard_streams() {
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return saved;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        dup2(null_fd, fd);
    }
    close(null_fd);
    return saved;
}

// atoi-like, but a name beyond the int range is no process either.
int proc_entry_pid(const char *name) {
    const long value = strtol(name, nullptr, 10);
    if (value <= 0 || value > INT_MAX) {
        return 0;
    }
    return static_cast<int>(value);
}

// Pid of the first process whose first command-line argument contains
// commandName, 0 when there is none.
int getPidsForCommandName(const char *commandName) {
    if (commandName == nullptr) {
        wifi_report("%s commandName is NULL\n", __func__);
        return 0;
    }

    UniqueFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) {
        const int err = errno;
        wifi_report("/proc: %s\n", strerror(err));
        return 0;
    }

    char path[4096];
    char cmdline[4096];
    DirEntries entries(proc.get());
    while (const char *name = entries.next()) {
        const int pid = proc_entry_pid(name);
        if (pid <= 0) {
            continue;
        }
        snprintf(path, sizeof path, "/proc/%d/cmdline", pid);

        UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            const int err = errno;
            wifi_report("%s open failed  %s\n", __func__, strerror(err));
            continue;
        }
        const ssize_t got = read(fd.get(), cmdline, sizeof cmdline - 1);
        const int read_err = errno;
        fd.reset();
        if (got < 0) {
            wifi_report("%s read failed  %s\n", __func__, strerror(read_err));
            continue;
        }
        // The arguments are NUL-separated, so only the first one is searched.
        cmdline[got] = '\0';
        if (strstr(cmdline, commandName) == nullptr) {
            continue;
        }

        wifi_report("find wpa-supplicant, cmdline:%s\n", cmdline);
        proc.reset();
        wifi_report("%s exit commandName %s pid %d\n", __func__, commandName, pid);
        return pid;
    }

    proc.reset();
    wifi_report("%s exit commandName %s pid %d\n", __func__, commandName, 0);
    return 0;
}

} // namespace

int wifi_start_supplicant(void) {
    // The daemon this process forked; never cleared, even when it has died.
    static pid_t mPid = 0;

    if (mPid != 0) {
        wifi_report("supplicant is already running\n");
        return 0;
    }
    if (getPidsForCommandName(supplicant_name) > 0) {
        wifi_report("supplicant already started\n");
        return 0;
    }

    // Otherwise the child would write the parent's pending output a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        wifi_report("fork failed (%s)", strerror(err));
        return -1;
    }
    if (pid == 0) {
        close_host_descriptors_on_exec();
        const int saved_stdout = detach_standard_streams();
        execl(IFACE_DIR, supplicant_name, "-s", "-dd", "-Dnl80211", "-iwlan0", "-C",
              "/var/run/wpa_supplicant/", static_cast<char *>(nullptr));
        const int err = errno;
        if (saved_stdout >= 0) {
            dup2(saved_stdout, STDOUT_FILENO);
        }
        wifi_report("execl failed (%s)\n", strerror(err));
        wifi_report("supplicant failed to start\n");
        fflush(stdout);
        // Not exit(): the host process's atexit handlers must not run here.
        _exit(1);
    }

    mPid = pid;
    wifi_report("supplicant started successfully\n");
    os_sleep(0, 1000000);
    return 0;
}

int wifi_stop_supplicant(int p2p_supported) {
    (void)p2p_supported;
    return 0;
}
