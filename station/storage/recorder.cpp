#include "station/storage/recorder.h"

namespace station {

Recorder::Recorder(std::string url, std::filesystem::path spool_dir)
    : url_(std::move(url)), spool_(std::move(spool_dir)) {
    try {
        storage_ = open_storage(url_);
    } catch (const SchemaTooNew &) {
        throw;
    } catch (const StorageError &e) {
        last_error_ = e.what();
    }
}

// Opens a database that was not there before, and sends it what waited.
bool Recorder::reachable() {
    if (!storage_) {
        try {
            storage_ = open_storage(url_);
        } catch (const StorageError &e) {
            last_error_ = e.what();
            return false;
        }
    }
    if (!storage_)
        return false;
    spool_.deliver(*storage_);
    return true;
}

Recorder::Kept Recorder::keep(const nlohmann::json &record) {
    const std::lock_guard lock(mutex_);
    if (reachable()) {
        try {
            storage_->store(record);
            last_error_.clear();
            return Kept::stored;
        } catch (const StorageError &e) {
            last_error_ = e.what();
        }
    }
    spool_.put(record);
    return Kept::spooled;
}

std::size_t Recorder::flush() {
    const std::lock_guard lock(mutex_);
    if (reachable() && spool_.pending() == 0)
        last_error_.clear();
    return spool_.pending();
}

std::size_t Recorder::pending() const {
    const std::lock_guard lock(mutex_);
    return spool_.pending();
}

std::vector<std::filesystem::path> Recorder::set_aside() const {
    const std::lock_guard lock(mutex_);
    return spool_.set_aside();
}

std::string Recorder::last_error() const {
    const std::lock_guard lock(mutex_);
    return last_error_;
}

} // namespace station
