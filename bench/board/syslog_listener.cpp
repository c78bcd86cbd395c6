// The board's system log: a UNIX datagram socket (normally /dev/log) whose
// records are appended to a file, each followed by one NUL byte, so that tests
// can read back exactly what syslog(3) sent, record by record.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOCKET-PATH RECORD-FILE\n", argv[0]);
        return 2;
    }
    const char *socket_path = argv[1];
    const char *record_path = argv[2];

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof addr.sun_path) {
        fprintf(stderr, "board_syslog_listener: socket path too long: %s\n", socket_path);
        return 2;
    }
    strcpy(addr.sun_path, socket_path);

    int out = open(record_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "board_syslog_listener: %s: %s\n", record_path, strerror(errno));
        return 1;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "board_syslog_listener: %s: %s\n", socket_path, strerror(errno));
        return 1;
    }
    // Anyone on the board may log, as with a real syslog daemon.
    chmod(socket_path, 0666);

    std::vector<char> record(64 * 1024);
    for (;;) {
        // Peek at the real size first so that no record is ever cut.
        ssize_t size = recv(sock, record.data(), record.size(), MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "board_syslog_listener: recv: %s\n", strerror(errno));
            return 1;
        }
        if (static_cast<size_t>(size) + 1 > record.size())
            record.resize(static_cast<size_t>(size) + 1);
        size = recv(sock, record.data(), record.size(), 0);
        if (size < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "board_syslog_listener: recv: %s\n", strerror(errno));
            return 1;
        }
        record[static_cast<size_t>(size)] = '\0';
        if (!write_all(out, record.data(), static_cast<size_t>(size) + 1)) {
            fprintf(stderr, "board_syslog_listener: %s: %s\n", record_path, strerror(errno));
            return 1;
        }
    }
}
