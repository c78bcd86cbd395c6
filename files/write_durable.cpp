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

int write_all(int fd, std::string_view text) {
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

DurableWriter::DurableWriter(const std::string &path) : path_(path) {
    std::string name;
    split(path, dir_, name);
    if (name.empty()) {
        err_ = EISDIR;
        return;
    }
    temp_ = (dir_ == "/" ? "" : dir_) + "/" + temp_prefix + std::to_string(::getpid()) + "-" +
            name + ".XXXXXX";
    // O_EXCL underneath: a link planted at the temporary's name is refused.
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0)
        err_ = errno;
}

DurableWriter::~DurableWriter() {
    give_up();
}

void DurableWriter::give_up() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(temp_.c_str());
    }
}

int DurableWriter::write(std::string_view text) {
    if (err_ == 0)
        err_ = fd_ < 0 ? EBADF : write_all(fd_, text);
    return err_;
}

int DurableWriter::commit(mode_t mode) {
    if (err_ == 0 && fd_ < 0)
        err_ = EBADF;
    if (err_ == 0 && ::fchmod(fd_, mode) != 0)
        err_ = errno;
    if (err_ == 0 && ::fsync(fd_) != 0)
        err_ = errno;
    if (err_ != 0) {
        give_up();
        return err_;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        err_ = errno;
    if (err_ == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0)
        err_ = errno;
    if (err_ != 0) {
        ::unlink(temp_.c_str());
        return err_;
    }
    err_ = sync_directory(dir_);
    return err_;
}

int write_durable(const std::string &path, const std::string &text, mode_t mode) {
    DurableWriter file(path);
    file.write(text);
    return file.commit(mode);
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
