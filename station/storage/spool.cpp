#include "station/storage/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace station {
namespace {

namespace fs = std::filesystem;

constexpr const char *temp_prefix = ".tmp-";
constexpr const char *suffix = ".json";

[[noreturn]] void fail(const std::string &what, const fs::path &path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The run_id as a file name: letters, digits, '-' and '_' as they are, any
// other byte as %XX, so no id can reach outside the directory.
std::string file_name(const std::string &run_id) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : run_id) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_') {
            name += c;
        } else {
            name += '%';
            name += hex[u >> 4];
            name += hex[u & 0xF];
        }
    }
    return name + suffix;
}

bool is_record_file(const fs::path &path) {
    const std::string name = path.filename().string();
    return name.front() != '.' && path.extension() == suffix;
}

void sync_dir(const fs::path &dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fail("cannot sync spool directory", dir);
}

void write_all(int fd, const std::string &text, const fs::path &path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot write spool file", path);
        done += static_cast<std::size_t>(n);
    }
}

// A station killed while writing leaves its temp file: removed once its
// process is gone, never while another station may still be writing it.
void remove_stale_temps(const fs::path &dir) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(temp_prefix, 0) != 0)
            continue;
        const long pid =
            std::strtol(name.c_str() + std::char_traits<char>::length(temp_prefix), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove(entry.path(), ec);
    }
}

// The directory is the station's user's alone: another local user who could
// write there could forge a record or remove a real one. A new one is 0700
// whatever the umask.
void make_private_dir(const fs::path &dir) {
    std::error_code ec;
    if (dir.has_parent_path())
        fs::create_directories(dir.parent_path(), ec);
    const bool made = ::mkdir(dir.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        fail("cannot make spool directory", dir);
    // mkdir's mode passes through the umask, which may take the owner's bits.
    if (made && ::chmod(dir.c_str(), 0700) != 0)
        fail("cannot make spool directory private", dir);
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("cannot open spool directory", dir);
    if (st.st_uid != ::geteuid())
        throw std::system_error(EPERM, std::generic_category(),
                                "spool directory " + dir.string() + " belongs to user " +
                                    std::to_string(st.st_uid) + ", not to this station's");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::system_error(
            EPERM, std::generic_category(),
            "spool directory " + dir.string() + " can be written by other users (mode " +
                std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                std::to_string(st.st_mode & 7) + ")");
}

// A record file is read only when it is a plain file of the station's user:
// never through a link, never someone else's.
bool read_record_file(const fs::path &path, std::string &text, bool &gone) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    gone = fd.get() < 0 && errno == ENOENT;
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<fs::path> waiting(const fs::path &dir) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (!is_record_file(entry.path()))
            continue;
        const auto time = fs::last_write_time(entry.path(), ec);
        if (!ec)
            files.emplace_back(time, entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<fs::path> paths;
    paths.reserve(files.size());
    for (auto &[time, path] : files)
        paths.push_back(std::move(path));
    return paths;
}

} // namespace

Spool::Spool(fs::path dir) : dir_(std::move(dir)) {
    make_private_dir(dir_);
    remove_stale_temps(dir_);
}

void Spool::put(const nlohmann::json &record) {
    const auto id = record.find("run_id");
    if (id == record.end() || !id->is_string() || id->get<std::string>().empty())
        throw std::invalid_argument("a record needs a run_id");
    static std::atomic<unsigned> counter{0};
    const fs::path final_path = dir_ / file_name(id->get<std::string>());
    const fs::path temp = dir_ / (temp_prefix + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter++) + "-" + final_path.filename().string());
    const std::string text =
        record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            fail("cannot create spool file", temp);
        try {
            if (::fchmod(fd.get(), 0600) != 0)
                fail("cannot make spool file private", temp);
            write_all(fd.get(), text, temp);
            if (::fsync(fd.get()) != 0)
                fail("cannot sync spool file", temp);
            if (::close(fd.release()) != 0)
                fail("cannot close spool file", temp);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
    }
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        fail("cannot rename spool file to", final_path);
    }
    sync_dir(dir_);
}

std::size_t Spool::deliver(Storage &storage) {
    std::size_t delivered = 0;
    const std::vector<fs::path> files = waiting(dir_);
    for (std::size_t from = 0; from < files.size(); from += batch_bound) {
        std::vector<fs::path> paths;
        std::vector<nlohmann::json> records;
        for (std::size_t i = from; i < std::min(files.size(), from + batch_bound); ++i) {
            std::string text;
            bool gone = false;
            if (read_record_file(files[i], text, gone)) {
                nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
                if (!record.is_discarded()) {
                    paths.push_back(files[i]);
                    records.push_back(std::move(record));
                    continue;
                }
            } else if (gone) {
                continue; // delivered meanwhile by another station sharing the spool
            }
            put_aside(files[i]);
        }
        if (records.empty())
            continue;
        const Batch batch = storage.store_all(records);
        // Each file goes only after its record's commit.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (batch.fates[i] == Batch::Fate::stored) {
                std::error_code ec;
                fs::remove(paths[i], ec);
                ++delivered;
            } else if (batch.fates[i] == Batch::Fate::refused) {
                put_aside(paths[i]);
            }
        }
        if (!batch.error.empty()) {
            if (delivered > 0)
                sync_dir(dir_);
            throw StorageError(batch.error);
        }
    }
    if (delivered > 0)
        sync_dir(dir_);
    return delivered;
}

void Spool::put_aside(const fs::path &path) {
    const fs::path bad = path.string() + ".bad";
    std::error_code ec;
    fs::rename(path, bad, ec);
    set_aside_.push_back(bad);
}

std::size_t Spool::pending() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir_, ec))
        count += is_record_file(entry.path()) ? 1 : 0;
    return count;
}

} // namespace station
