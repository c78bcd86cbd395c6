// Records waiting on disk for a database that could not be reached: one file
// per run_id in a directory, written whole or not at all, removed only once
// a database has committed it. Several stations may share a directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/storage.h"

namespace station {

class Spool {
  public:
    // Creates the directory (0700) if need be; std::system_error when it
    // cannot, or when the directory is another user's or others can write it.
    explicit Spool(std::filesystem::path dir);

    // Durable when it returns (the file and the directory entry synced);
    // std::system_error when the disk refuses, std::invalid_argument for a
    // record without a run_id. A run_id spooled twice is one file.
    void put(const nlohmann::json &record);

    // Stores the waiting records, oldest first, up to `batch_bound` a
    // transaction, and removes each file after its record's commit; stops at
    // the first StorageError, which it passes on. A file
    // that cannot be read (a link, not a plain file, another user's) or is no
    // record is renamed NAME.bad and left for a person. Returns the number
    // stored.
    std::size_t deliver(Storage &storage);

    // The NAME.bad files this spool set aside, in order.
    const std::vector<std::filesystem::path> &set_aside() const { return set_aside_; }

    std::size_t pending() const;
    const std::filesystem::path &dir() const { return dir_; }

    static constexpr std::size_t batch_bound = 64;

  private:
    void put_aside(const std::filesystem::path &path);

    std::filesystem::path dir_;
    std::vector<std::filesystem::path> set_aside_;
};

} // namespace station
