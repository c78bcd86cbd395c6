/*
 * Binds the datagram socket that clients write to, clearing away a dead daemon's socket file
 * first, and sends replies back through it. open() records the directory, the descriptor and the
 * path one by one as each becomes its own to clean up, and close() undoes just what is recorded.
 * So a failure after the directory step can simply end in close(), and a second close() finds
 * nothing left to do.
 */
#include "control_socket.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace standin {

namespace {

// The caller must have checked that the path is shorter than sun_path, as open() does; the zeroed
// struct then supplies the terminator.
sockaddr_un address_of(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

std::string error_text(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + strerror(errno);
}

// A socket file left by a daemon that died: nobody answers a connect on it.
bool in_use(const sockaddr_un &addr) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a probe nothing is known, so the address counts as taken and open() leaves the file
    // alone.
    if (probe < 0)
        return true;
    bool used = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(probe);
    return used;
}

} // namespace

std::string ClientAddress::name() const {
    if (!bound())
        return "";
    // The length from recvfrom includes the family field before the path. With that field 2 bytes
    // long, "/tmp/c" plus its terminator gives 9 - 2 = 7, and strnlen below cuts it to 6.
    size_t size = len - offsetof(sockaddr_un, sun_path);
    if (addr.sun_path[0] == '\0')
        return "@" + std::string(addr.sun_path + 1, size - 1);
    return std::string(addr.sun_path, strnlen(addr.sun_path, size));
}

bool ControlSocket::open(const std::string &dir, const std::string &interface, std::string &error) {
    std::string path = dir == "/" ? "/" + interface : dir + "/" + interface;
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "control socket path too long: " + path;
        return false;
    }
    if (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST) {
        error = error_text("cannot create", dir);
        return false;
    }
    // Set before the socket is made, so that close() on a later failure also tries to remove the
    // directory; rmdir leaves one that still holds files.
    dir_ = dir;

    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        // The text is built before close(), whose own system calls may change errno.
        error = error_text("socket for", path);
        close();
        return false;
    }
    sockaddr_un addr = address_of(path);
    int bound = bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (bound < 0 && errno == EADDRINUSE) {
        if (in_use(addr)) {
            error = "control socket " + path + " is in use by another daemon";
            close();
            return false;
        }
        unlink(path.c_str());
        bound = bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    }
    if (bound < 0) {
        error = error_text("cannot bind", path);
        close();
        return false;
    }
    // Recorded after a successful bind, never earlier: close() unlinks this path, and before that
    // the file may belong to a running daemon.
    path_ = path;
    if (chmod(path.c_str(), 0770) < 0) {
        error = error_text("cannot chmod", path);
        close();
        return false;
    }
    return true;
}

void ControlSocket::close() {
    if (!path_.empty())
        unlink(path_.c_str());
    path_.clear();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Whoever made it: the real daemon removes the directory whenever it is empty.
    if (!dir_.empty())
        rmdir(dir_.c_str());
    dir_.clear();
}

int ControlSocket::send_to(const ClientAddress &to, const std::string &text) const {
    ssize_t n = sendto(fd_, text.data(), text.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&to.addr), to.len);
    return n < 0 ? errno : 0;
}

} // namespace standin
