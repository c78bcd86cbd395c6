// The daemon's end of the control interface: a UNIX datagram socket named
// after the interface in the -C directory, mode 0770. Closing removes the
// socket file, and the directory too when it is empty (whoever made it).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace standin {

// Where a datagram came from, as recvfrom gave it.
struct ClientAddress {
    sockaddr_un addr{};
    socklen_t len = 0;

    // A sender that bound no name cannot be answered.
    bool bound() const { return len > offsetof(sockaddr_un, sun_path); }
    // The path, or "@" and the name of an abstract address; "" when unbound.
    std::string name() const;
};

class ControlSocket {
  public:
    ControlSocket() = default;
    ~ControlSocket() { close(); }
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

    // Creates the directory if needed and binds the socket; on failure
    // returns false with a message in `error` and leaves nothing behind.
    bool open(const std::string &dir, const std::string &interface, std::string &error);
    void close();

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

    // One datagram, never blocking; 0 or the errno of the failure.
    int send_to(const ClientAddress &to, const std::string &text) const;

  private:
    int fd_ = -1;
    std::string dir_;
    std::string path_;
};

} // namespace standin
