// What a person or a program sees of a batch: the live view on a terminal,
// one plain line per finished board elsewhere, or the records as JSON lines.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "station/runner/board_process.h"
#include "station/runner/config.h"
#include "station/storage/figures.h"

namespace station {

// The batch so far, by each board's last attempt; `figures` counts every
// attempt as yield and the report do.
struct Tally {
    std::size_t boards = 0, finished = 0, passed = 0, failed = 0, errors = 0, aborted = 0;
    FigureCounter figures;
    void count(const std::string &outcome);
};

class View {
  public:
    virtual ~View() = default;
    virtual void started(const std::string & /*board*/, int /*attempt*/, Clock::time_point) {}
    // The step the board's host has begun (its "begin" lines).
    virtual void step(const std::string & /*board*/, const std::string & /*name*/) {}
    // Every attempt's record; `again` when the board is to be tried again.
    virtual void finished(const std::string &board, int attempt, const nlohmann::json &record,
                          bool again, const Tally &tally) = 0;
    // Called on each turn of the batch; a live view redraws when it is time.
    virtual void tick(Clock::time_point /*now*/, const Tally & /*tally*/) {}
    // When the view next wants a tick, if it keeps time at all.
    virtual std::optional<Clock::duration> tick_every() const { return std::nullopt; }
    virtual void end(const Tally & /*tally*/) {}
};

// One line per board, a progress bar and the yield so far, redrawn in place.
std::unique_ptr<View> make_live_view(const StationFile &file, std::FILE *out, bool colour);
// One line per finished attempt, and the batch's line at the end.
std::unique_ptr<View> make_plain_view(const StationFile &file, std::FILE *out);
// Each record, one per line, as it is.
std::unique_ptr<View> make_json_view(std::FILE *out);

// "PASS" as the views show an outcome: its cause, the attempt when retried.
// Shown on a terminal as it is: its control characters are made visible.
std::string outcome_text(const nlohmann::json &record);
// The record's outcome, "?" when it has none.
std::string outcome_word(const nlohmann::json &record);
// Why an ERROR attempt ended, the first line of it ("cannot run nosuchprog:
// No such file or directory"), ready for a terminal; "" for other outcomes.
std::string error_reason(const nlohmann::json &record);
// The step an attempt that did not pass failed at: the first step of its
// cause, else its first that did not pass, else the step of a limit it
// failed; "" when the record names none (a time-out's record has no steps).
std::string failed_step(const nlohmann::json &record);
// "st-1: 14 of 16 boards tested, 12 passed, ...; yield 85.7%, first pass ..."
std::string batch_summary(const std::string &station, const Tally &tally);
// "5.2 s", "1 m 03 s"
std::string duration_text(Clock::duration d);

} // namespace station
