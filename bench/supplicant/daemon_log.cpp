/*
 * Turns events into JSON lines and appends them to a file chosen once from the environment.
 * open_from_environment() has to come before write(), which silently drops records while the
 * descriptor is negative.
 */
#include "daemon_log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace standin {

double wall_clock_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

DaemonLog::~DaemonLog() {
    if (fd_ >= 0)
        close(fd_);
}

bool DaemonLog::open_from_environment() {
    const char *path = getenv("WPA_STANDIN_LOG");
    if (path != nullptr && *path != '\0') {
        path_ = path;
    } else {
        const char *board = getenv("BOARD_DIR");
        if (board == nullptr || *board == '\0')
            return true;
        path_ = std::string(board) + "/daemon.log";
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return fd_ >= 0;
}

void DaemonLog::write(const std::string &event, const std::string &text, nlohmann::json fields) {
    if (fd_ < 0)
        return;
    // Set after the caller's fields, so a field of the same name is replaced.
    fields["time"] = wall_clock_seconds();
    fields["event"] = event;
    fields["text"] = text;
    // Replies and commands are outside bytes: never let one stop the record.
    std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        // A write may take part of the line; the loop goes on from the first byte not yet written,
        // and an error other than EINTR gives up the rest.
        ssize_t n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace standin
