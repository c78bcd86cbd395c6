// What the report shows of a window, chosen here from the storage's window
// queries: summaries for the charts, a line per DUT, and the attempts'
// details of the DUTs that did not pass at once.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "station/storage/storage.h"

namespace station::report {

// The most DUTs whose attempts the page carries, and of each attempt's log.
constexpr std::size_t detailed_duts = 2000;
constexpr std::size_t log_tail_bytes = 2048;

// The window's summaries: {"window": {"since", "until", "station", "zone",
// "heading"}, "figures": {"total", "stations", "hours"}, "causes",
// "signals", "durations"}, the details' times in the line's zone.
nlohmann::json gather(Storage &storage, const Filter &filter);

// Each DUT's line of the window as each_dut gives it, then the attempts
// (attempt_detail()) of the DUTs that did not pass at once, at most
// detailed_duts of them, each with the index of its DUT's line. Returns how
// many DUTs' attempts were left out. Nothing of the window is held but the
// DUTs to detail.
std::size_t each_line(Storage &storage, const Filter &filter,
                      const std::function<void(const nlohmann::json &)> &line,
                      const std::function<void(std::size_t, const nlohmann::json &)> &attempt);

// The window's whole page into `put`, in order, as it is read (report.h).
void write_report(Storage &storage, const Filter &filter, const std::string &chartjs,
                  const std::string &generated, const std::function<void(std::string_view)> &put);

// An attempt as a DUT's row opens it: {"run_id", "start", "station", "slot",
// "outcome", "cause", "duration_ms", "steps": [[name, ms, outcome, cause]],
// "limits": [[kind, name, band, measured, min, max, outcome]], "log"}.
nlohmann::json attempt_detail(const nlohmann::json &record);

} // namespace station::report
