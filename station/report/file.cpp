#include "station/report/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace station::report {

namespace {

[[noreturn]] void fail(const std::string &path, int err) {
    throw std::runtime_error(path + ": " + std::strerror(err));
}

} // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(path, errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        fail(path, EIO);
    }
    return text.str();
}

void write_whole(const std::string &path, const std::string &text) {
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        fail(path, errno);
    }
    int err = 0;
    for (size_t done = 0; done < text.size() && err == 0;) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            err = errno;
        } else if (n > 0) {
            done += static_cast<size_t>(n);
        }
    }
    // mkstemp makes the file 0600; a report is any other file of its user's.
    const mode_t mask = umask(0);
    umask(mask);
    if (err == 0 && fchmod(fd, 0666 & ~mask) != 0) {
        err = errno;
    }
    if (err == 0 && fsync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(temp.c_str());
        fail(path, err);
    }
}

} // namespace station::report
