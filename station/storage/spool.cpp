#include "station/storage/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec)
        throw std::system_error(ec, "cannot make spool directory " + dir_.string());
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
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0)
            fail("cannot create spool file", temp);
        try {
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
    for (const fs::path &path : waiting(dir_)) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue; // delivered meanwhile by another station sharing the spool
        std::stringstream text;
        text << in.rdbuf();
        nlohmann::json record;
        try {
            record = nlohmann::json::parse(text.str());
            storage.store(record);
        } catch (const StorageError &) {
            if (delivered > 0)
                sync_dir(dir_);
            throw;
        } catch (const std::exception &) {
            std::error_code ec;
            fs::rename(path, path.string() + ".bad", ec);
            continue;
        }
        std::error_code ec;
        fs::remove(path, ec);
        ++delivered;
    }
    if (delivered > 0)
        sync_dir(dir_);
    return delivered;
}

std::size_t Spool::pending() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir_, ec))
        count += is_record_file(entry.path()) ? 1 : 0;
    return count;
}

} // namespace station
