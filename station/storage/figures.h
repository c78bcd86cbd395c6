// The line's figures, counted one way for the run's summary, yield, history
// and the report (the manual's FIGURES says the same):
// - a DUT is the unit under test: its serial, else the board's id (its MAC
//   when it has no id);
// - each record is an attempt; PASS and FAIL are verdicts on the DUT, ERROR
//   and ABORTED are set-up faults that say nothing of it;
// - a DUT's first verdict is its earliest verdict attempt, its final verdict
//   its latest one; a DUT with set-up faults alone has no verdict;
// - final yield: DUTs whose final verdict is PASS, first-pass yield: DUTs
//   whose first verdict is PASS, each over the DUTs with a verdict; no such
//   DUT: no yield (shown "-", null in JSON), never 0 %;
// - retests: verdict attempts after a DUT's first;
// - failed, errors and aborted count attempts; failures by cause count FAIL
//   attempts, errors by cause ERROR and ABORTED ones.
// Over a window of time a DUT's attempts are those that started in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace station {

struct Figures {
    std::int64_t tested = 0;     // DUTs with an attempt
    std::int64_t judged = 0;     // DUTs with a verdict
    std::int64_t passed = 0;     // DUTs whose final verdict is PASS
    std::int64_t first_pass = 0; // DUTs whose first verdict is PASS
    std::int64_t retests = 0;
    std::int64_t failed = 0; // FAIL attempts
    std::int64_t errors = 0; // ERROR attempts
    std::int64_t aborted = 0;

    std::int64_t attempts() const { return judged + retests + errors + aborted; }
    // DUTs whose final verdict is FAIL.
    std::int64_t final_failed() const { return judged - passed; }
    std::optional<double> yield() const;
    std::optional<double> first_pass_yield() const;
    bool operator==(const Figures &) const = default;
};

// "85.7%", or "-" for no yield.
std::string percent_text(std::optional<double> yield);
// {"tested", "judged", "passed", "first_pass", "retests", "failed", "errors",
//  "aborted", "yield", "first_pass_yield"}: the yields in percent or null.
nlohmann::json figures_json(const Figures &f);

// The figures of attempts given in the order they started: a batch counts
// its boards so.
class FigureCounter {
  public:
    void add(const std::string &dut, const std::string &outcome);
    const Figures &figures() const { return figures_; }

  private:
    struct Dut {
        bool judged = false, passed = false;
    };
    std::map<std::string, Dut> duts_;
    Figures figures_;
};

// A record's DUT: the unit's serial, else the board's id, else its MAC.
std::optional<std::string> dut_of(const nlohmann::json &record);

// Whether an outcome is a verdict on the DUT; the others are set-up faults.
bool is_verdict(const std::string &outcome);

} // namespace station
