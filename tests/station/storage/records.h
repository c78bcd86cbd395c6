// Records of the host's shape ("merrow-record/1") for the storage tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/storage.h"

namespace storage_test {

// A lower-case UUID v4 made from n, so a test knows every id it wrote.
std::string run_id(int n);

struct RunSpec {
    std::string id;
    std::optional<std::string> station = "st-1";
    std::string board = "b01";
    std::string start = "2026-12-24T08:00:00.000Z";
    long duration_ms = 1000;
    std::string outcome = "PASS";
    std::optional<std::string> cause;
    int steps = 3;
    int access_points = 2;
    std::vector<nlohmann::json> limits;
    // Set: a record the station made itself (no plug-in, no steps).
    std::optional<std::string> log;
    // What the last step printed; it fails when the run did.
    std::string last_output = "ok\n";
};

nlohmann::json make_record(const RunSpec &run);

// A reference limit as the host writes it.
nlohmann::json reference(const std::string &name, const std::string &band,
                         std::optional<int> measured, int min, std::optional<int> max);

// Record n of a batch: sizes and outcome vary with n; large enough that a
// writer spends most of its time inside a transaction.
nlohmann::json batch_record(int n, int scale = 1);

// The rows each table must hold for a record.
struct Counts {
    long steps, access_points, limits;
};
Counts counts_of(const nlohmann::json &record);

// Every attempt of a DUT or a slot, oldest first, read page by page.
std::vector<nlohmann::json> oldest_first(station::Storage &storage, const std::string &key);

} // namespace storage_test
