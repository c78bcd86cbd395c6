/*
 * Puts each record in an on-disk spool, then moves what is spooled into the database, in the
 * caller's thread (keep, flush) or in a delivery thread that retries with a growing pause.
 * db_mutex_ covers the storage and a whole delivery; state_mutex_ covers the flags and the last
 * error, and changed_ signals their changes. deliver() takes state_mutex_ while it holds
 * db_mutex_, so it must not be called with state_mutex_ held.
 */
#include "station/storage/recorder.h"

namespace station {

namespace {
constexpr auto longest_pause = std::chrono::minutes(1);
}

Recorder::Recorder(std::string url, std::filesystem::path spool_dir)
    : url_(std::move(url)), spool_(std::move(spool_dir)) {
    try {
        storage_ = open_storage(url_, &abandon_);
    } catch (const SchemaTooNew &) {
        throw;
    } catch (const StorageError &e) {
        // Construction still succeeds: storage_ stays empty, and the next deliver() tries to open
        // it again.
        last_error_ = e.what();
        failing_ = true;
    }
}

Recorder::~Recorder() {
    stop();
}

void Recorder::set_error(std::string why) {
    const std::lock_guard lock(state_mutex_);
    last_error_ = std::move(why);
}

// Opens a database that was not there before, and sends it what waited;
// false when it did not take everything.
bool Recorder::deliver() {
    const std::lock_guard lock(db_mutex_);
    try {
        if (!storage_)
            storage_ = open_storage(url_, &abandon_);
        spool_.deliver(*storage_);
    } catch (const StorageError &e) {
        set_error(e.what());
        return false;
    }
    set_error("");
    return true;
}

Recorder::Kept Recorder::keep(const nlohmann::json &record) {
    spool(record);
    return deliver() ? Kept::stored : Kept::spooled;
}

void Recorder::spool(const nlohmann::json &record) {
    // On disk before wanted_ is set, so the thread finds the file; if put() throws, no delivery is
    // asked for.
    spool_.put(record);
    const std::lock_guard lock(state_mutex_);
    wanted_ = true;
    changed_.notify_all();
}

void Recorder::start_delivery(std::chrono::milliseconds retry_after) {
    const std::lock_guard lock(state_mutex_);
    if (thread_.joinable())
        return;
    wanted_ = true; // what an earlier run left
    thread_ = std::thread([this, retry_after] {
        auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry_after);
        std::unique_lock state(state_mutex_);
        // A database not reached at the start is in its pause already.
        auto next = failing_ ? std::chrono::steady_clock::now() + pause
                             : std::chrono::steady_clock::time_point{};
        for (;;) {
            changed_.wait_until(state, next, [&] {
                return stopping_ || (wanted_ && std::chrono::steady_clock::now() >= next);
            });
            if (stopping_)
                return;
            if (!wanted_ || std::chrono::steady_clock::now() < next)
                continue;
            // Cleared before the delivery, not after: a record spooled meanwhile may have missed
            // the listing, and sets it again for another round.
            wanted_ = false;
            state.unlock();
            const bool delivered = deliver();
            state.lock();
            failing_ = !delivered;
            if (delivered) {
                pause =
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(retry_after);
                next = {};
            } else {
                next = std::chrono::steady_clock::now() + pause;
                // With retry_after at 1 s, failures in a row wait 1, 2, 4, 8, 16 and 32 s, then 60
                // s, as 64 is over the cap.
                pause = std::min<std::chrono::steady_clock::duration>(pause * 2, longest_pause);
                wanted_ = true;
            }
            changed_.notify_all();
        }
    });
}

bool Recorder::settle(std::chrono::milliseconds for_at_most) {
    std::unique_lock state(state_mutex_);
    // wanted_ is already false while a delivery runs, so the spool must be empty too.
    return changed_.wait_for(state, for_at_most,
                             [&] { return failing_ || (!wanted_ && spool_.pending() == 0); });
}

void Recorder::stop() {
    // Set before the join, so that a database wait watching this flag gives up and the thread can
    // end.
    abandon_ = true;
    {
        const std::lock_guard lock(state_mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // Joined with state_mutex_ released, since the thread locks it again after deliver().
    if (thread_.joinable())
        thread_.join();
}

std::size_t Recorder::flush() {
    deliver();
    return spool_.pending();
}

std::size_t Recorder::pending() const {
    return spool_.pending();
}

std::vector<std::filesystem::path> Recorder::set_aside() const {
    // Files are set aside by a delivery, under the database's lock.
    const std::lock_guard lock(db_mutex_);
    return spool_.set_aside();
}

std::string Recorder::last_error() const {
    const std::lock_guard lock(state_mutex_);
    return last_error_;
}

} // namespace station
