/*
 * Keeps each record as a JSON file in a directory only the station's user may write, and hands the
 * files to a Storage in batches. The directory itself is the queue, so records left by an earlier
 * run are found again by listing it. A delivery lists the files by age, reads and parses them,
 * stores a batch, then acts on each record's fate: stored files are removed, refused ones renamed,
 * the rest left for the next call. There is no lock here: set_aside_ changes during a delivery, so
 * the caller must keep the two apart.
 */
#include "station/storage/spool.h"

#include "files/read_whole.h"
#include "files/write_durable.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace station {
namespace {

namespace fs = std::filesystem;

constexpr const char *suffix = ".json";

// Takes the cause from errno, so it must follow the failed call before anything else can change
// errno.
[[noreturn]] void fail(const std::string &what, const fs::path &path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Owns one descriptor and closes it on every way out, exceptions included; a failed open's -1 is
// held but not closed. Not copyable, or it would be closed twice.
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
        // '%' and '.' are escaped too, so an escaped id can't be mistaken for a plain one and no
        // name starts with a dot. "run/7" becomes "run%2F7.json": '/' is 0x2F, whose high half
        // gives '2' and low half 'F'.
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

// Removed names are sure to stay removed after a power cut only once the directory itself is
// synced.
void sync_dir(const fs::path &dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fail("cannot sync spool directory", dir);
}

// A station killed while writing leaves its temp file: removed once its
// process is gone, never while another station may still be writing it.
void remove_stale_temps(const fs::path &dir) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const long pid = files::temporary_owner(entry.path().filename().string());
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; EPERM means
        // it runs as another user, so its file stays. A pid of 0 or less would address process
        // groups.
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
    // Owner and mode are read from the opened descriptor, so both describe one and the same
    // directory. One that was there already is checked here, not changed.
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("cannot open spool directory", dir);
    if (st.st_uid != ::geteuid())
        throw std::system_error(EPERM, std::generic_category(),
                                "spool directory " + dir.string() + " belongs to user " +
                                    std::to_string(st.st_uid) + ", not to this station's");
    // Only write bits count: 0755 passes, while 0775 is refused and shown as 775, one octal digit
    // for each shift.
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
    files::ReadRules rules;
    rules.no_link = true;
    rules.own_plain_file = true;
    const int err = files::read_whole(path.string(), text, rules);
    // Tells a file that has vanished, which is no fault of the record, from one that must be set
    // aside.
    gone = err == ENOENT;
    return err == 0;
}

std::vector<fs::path> waiting(const fs::path &dir) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        if (!is_record_file(entry.path()))
            continue;
        const auto time = fs::last_write_time(entry.path(), ec);
        // A file removed since it was listed has no time to read and is left out.
        if (!ec)
            files.emplace_back(time, entry.path());
    }
    // Pairs compare by time first, then by path, so files of the same time still have a fixed
    // order.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> paths;
    paths.reserve(files.size());
    for (auto &[time, path] : files)
        paths.push_back(std::move(path));
    return paths;
}

} // namespace

Spool::Spool(fs::path dir) : dir_(std::move(dir)) {
    // The directory must pass its owner and mode checks before anything in it is removed.
    make_private_dir(dir_);
    remove_stale_temps(dir_);
}

void Spool::put(const nlohmann::json &record) {
    const auto id = record.find("run_id");
    if (id == record.end() || !id->is_string() || id->get<std::string>().empty())
        throw std::invalid_argument("a record needs a run_id");
    const fs::path path = dir_ / file_name(id->get<std::string>());
    // Bytes that are not valid UTF-8 become U+FFFD; by default dump() would throw and the record
    // would not be kept.
    const std::string text =
        record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (const int err = files::write_durable(path.string(), text, 0600); err != 0)
        throw std::system_error(err, std::generic_category(),
                                "cannot keep spool file " + path.string());
}

std::size_t Spool::deliver(Storage &storage) {
    std::size_t delivered = 0;
    const std::vector<fs::path> files = waiting(dir_);
    // 150 files go as 0-63, 64-127 and 128-149. The list is taken once, so files spooled later
    // wait for the next call.
    for (std::size_t from = 0; from < files.size(); from += batch_bound) {
        std::vector<fs::path> paths;
        std::vector<nlohmann::json> records;
        std::vector<std::string> texts;
        for (std::size_t i = from; i < std::min(files.size(), from + batch_bound); ++i) {
            std::string text;
            bool gone = false;
            if (read_record_file(files[i], text, gone)) {
                // With exceptions off, bad JSON gives a discarded value and falls through to
                // put_aside().
                nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
                if (!record.is_discarded()) {
                    // The three vectors grow together, so index i means the same record in each,
                    // and in batch.fates below.
                    paths.push_back(files[i]);
                    records.push_back(std::move(record));
                    texts.push_back(std::move(text));
                    continue;
                }
            } else if (gone) {
                continue; // delivered meanwhile by another station sharing the spool
            }
            put_aside(files[i]);
        }
        if (records.empty())
            continue;
        const Batch batch = storage.store_all(records, texts);
        // Each file goes only after its record's commit.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (batch.fates[i] == Batch::Fate::stored) {
                std::error_code ec;
                // A failed removal is ignored: the file stays and is offered again at the next
                // delivery.
                fs::remove(paths[i], ec);
                ++delivered;
            } else if (batch.fates[i] == Batch::Fate::refused) {
                put_aside(paths[i]);
            }
        }
        // Looked at only after the fates, so records committed before the error have already lost
        // their files.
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
    // Added after the whole name: "7.json" becomes "7.json.bad", whose extension is ".bad", so
    // waiting() and pending() pass over it.
    const fs::path bad = path.string() + ".bad";
    std::error_code ec;
    fs::rename(path, bad, ec);
    set_aside_.push_back(bad);
}

// Counted from the directory at each call, so files of other stations sharing it are included.
// Contents are not read: a broken file counts until a delivery sets it aside.
std::size_t Spool::pending() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir_, ec))
        count += is_record_file(entry.path()) ? 1 : 0;
    return count;
}

} // namespace station
