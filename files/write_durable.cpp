#include "files/write_durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace files {
namespace {

// The directory part of `path` ("." for none) and the name.
void split(const std::string &path, std::string &dir, std::string &name) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

int write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int sync_directory(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

} // namespace

int write_durable(const std::string &path, const std::string &text, mode_t mode) {
    std::string dir, name;
    split(path, dir, name);
    if (name.empty())
        return EISDIR;
    std::string temp = (dir == "/" ? "" : dir) + "/" + temp_prefix + std::to_string(::getpid()) +
                       "-" + name + ".XXXXXX";
    // O_EXCL underneath: a link planted at the temporary's name is refused.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = write_all(fd, text);
    if (err == 0 && ::fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return err;
    }
    return sync_directory(dir);
}

mode_t user_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

long temporary_owner(const std::string &name) {
    const std::size_t skip = std::strlen(temp_prefix);
    if (name.compare(0, skip, temp_prefix) != 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(name.c_str() + skip, &end, 10);
    return end != nullptr && *end == '-' && pid > 0 ? pid : 0;
}

} // namespace files
