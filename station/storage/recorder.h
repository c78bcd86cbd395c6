// Where a station keeps its records: the database while it answers, the spool
// while it does not. Records that waited go to the database first when it is
// back, each once. Safe to call from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/spool.h"
#include "station/storage/storage.h"

namespace station {

class Recorder {
  public:
    // Opens the database if it answers. Throws SchemaTooNew for a database
    // this program must not write, std::system_error for an unusable spool.
    Recorder(std::string url, std::filesystem::path spool_dir);

    enum class Kept { stored, spooled };
    // std::system_error only when neither the database nor the disk took it.
    Kept keep(const nlohmann::json &record);

    // Delivers what waits, if the database answers; returns what still waits.
    std::size_t flush();
    std::size_t pending() const;
    // The spool's files set aside as NAME.bad.
    std::vector<std::filesystem::path> set_aside() const;
    // Why the database was last found unusable; empty while it answers.
    std::string last_error() const;

  private:
    bool reachable();

    std::string url_;
    Spool spool_;
    std::unique_ptr<Storage> storage_;
    std::string last_error_;
    mutable std::mutex mutex_;
};

} // namespace station
