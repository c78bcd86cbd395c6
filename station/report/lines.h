// The DUTs' lines and attempts as the page carries them, written as they are
// read: a week of DUTs stays a few megabytes and is never held whole.
//
// The data block is one JSON object:
//   {"summary": {...gather()...},
//    "duts": [line, ...],
//    "details": [[line, run_id, start, station, slot, outcome, cause,
//                 duration_ms, [[name, ms, outcome, cause]],
//                 [[kind, name, band, measured, min, max, outcome]], log], ...],
//    "tables": {"stations", "slots", "outcomes", "causes", "words"},
//    "base_ms": ms, "undetailed": n}
// A line is [shared, rest, station, slot, start, duration_ms] for a DUT that
// passed at its one attempt, and [..., attempts, first, final, cause,
// last_start] for any other: its serial is the previous line's first
// `shared` (ASCII) characters and then `rest`; start is in seconds after
// the last start before it (the first after base_ms), and last_start in
// seconds after its own start. Stations, slots, outcomes and causes, and
// the details' step names, limits' kinds, names and bands ("words"), are
// indices into the tables, null for none. The summaries' hours per station
// are [station, hour since the epoch, yield, judged].
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace station::report {

using Sink = std::function<void(std::string_view)>;

// Indices of texts, each given once.
class TextTable {
  public:
    std::size_t index(const std::string &text);
    const std::vector<std::string> &texts() const { return texts_; }

  private:
    std::unordered_map<std::string, std::size_t> at_;
    std::vector<std::string> texts_;
};

class LinesWriter {
  public:
    // Opens the block with the window's summaries (gather()). `base_ms` is
    // the window's start; without one, the first DUT's.
    LinesWriter(const Sink &put, const nlohmann::json &summary,
                std::optional<std::int64_t> base_ms);

    // The lines, in each_dut's order and its shape; each line's index.
    std::size_t dut(const nlohmann::json &line);
    // Then the attempts, as attempt_detail() gives them, of line `index`.
    void attempt(std::size_t index, const nlohmann::json &detail);
    // The tables, the base and how many DUTs' attempts were left out; the
    // block is closed.
    void finish(std::size_t undetailed);

  private:
    void begin_details();

    const Sink &put_;
    std::optional<std::int64_t> base_s_;
    std::optional<std::int64_t> previous_s_;
    std::string last_dut_;
    std::size_t lines_ = 0, details_ = 0;
    bool in_details_ = false;
    TextTable stations_, slots_, outcomes_, causes_, words_;
};

} // namespace station::report
