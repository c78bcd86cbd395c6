// Where a station keeps its records: every record goes to the spool first,
// on disk before the call returns, and leaves it once the database has
// committed it. Records that waited go to the database first when it is
// back, each once. Safe to call from several threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/spool.h"
#include "station/storage/storage.h"

namespace station {

class Recorder {
  public:
    // Opens the database if it answers within its deadlines. Throws
    // SchemaTooNew for a database this program must not write,
    // std::system_error for an unusable spool.
    Recorder(std::string url, std::filesystem::path spool_dir);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    enum class Kept { stored, spooled };
    // Spools the record, then delivers what waits, here and now.
    // std::system_error only when the disk did not take it.
    Kept keep(const nlohmann::json &record);

    // Spools the record and leaves it to the delivery thread: never waits on
    // the database. std::system_error when the disk did not take it.
    void spool(const nlohmann::json &record);

    // A thread of its own that delivers what waits; after a failure it waits
    // `retry_after` (doubled at each failure up to a minute) before it tries
    // again.
    void start_delivery(std::chrono::milliseconds retry_after = std::chrono::seconds(1));
    // Waits up to `for_at_most` for the thread to have delivered everything;
    // true once nothing waits or the database has just failed (nothing more
    // to wait for).
    bool settle(std::chrono::milliseconds for_at_most);
    // Ends any wait on the database and the thread; what waits stays spooled.
    void stop();

    // Delivers what waits, if the database answers; returns what still waits.
    std::size_t flush();
    std::size_t pending() const;
    // The spool's files set aside as NAME.bad.
    std::vector<std::filesystem::path> set_aside() const;
    const std::filesystem::path &spool_dir() const { return spool_.dir(); }
    // Why the database was last found unusable; empty while it answers.
    std::string last_error() const;

  private:
    bool deliver();
    void deliveries();
    void set_error(std::string why);

    std::string url_;
    Spool spool_;
    std::atomic<bool> abandon_{false};
    std::unique_ptr<Storage> storage_; // under db_mutex_
    mutable std::mutex db_mutex_;      // also over the spool's deliveries

    mutable std::mutex state_mutex_; // what follows
    std::condition_variable changed_;
    std::string last_error_;
    bool wanted_ = false;  // records spooled since the last try
    bool failing_ = false; // the last try failed
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace station
