#include "files/read_whole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

int read_whole(const std::string &path, std::string &text, const ReadRules &rules) {
    // Non-blocking: a FIFO put in a file's place does not hang the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (rules.no_link)
        flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return errno;
    int err = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    else if (rules.own_plain_file && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()))
        err = EPERM;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    const std::size_t had = text.size();
    char chunk[8192];
    while (err == 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        if (static_cast<std::size_t>(n) > rules.most - (text.size() - had))
            err = EFBIG;
        else
            text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0)
        text.resize(had);
    return err;
}

} // namespace files
