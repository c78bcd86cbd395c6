// The host's judgement of a run: each step's outcome and cause from the
// handler's answer and the library's fixed messages, the measurements, the
// limits, and the run's outcome. The library itself judges nothing here.
#pragma once

#include <optional>
#include <string>

#include "morve_host/answer.h"
#include "morve_host/limits.h"
#include "morve_host/record.h"

namespace morve_host {

// Step name of a command byte: "open" ... "band-check", or "frame-N" for a
// byte that is no operation.
std::string step_name(unsigned char command);
bool is_operation(unsigned char command);

// The board's cause told by the earliest of the library's failure messages
// in `output`, or nullopt when it holds none.
std::optional<std::string> cause_in_output(const std::string &output);

// Outcome and cause of a step from what was read of its answer (`a`) and
// the library's messages in its output; the handler's result alone never
// passes a step whose output says it did not do its work.
void judge_step(Step &s, const Answer &a);

// The access points of all steps merged by BSSID; the counts per band of the
// passed listings with frequencies and of the band check's printed counts; the
// 5 GHz capability as the last answered capability query told it.
Measurements measure(const std::vector<Step> &steps);

// "FILE:LINE: reason" for the first limit that the steps named can never
// measure, or nullopt when each can be.
std::optional<std::string> unmeasurable(const Limits &limits, const std::string &file,
                                        const std::vector<std::string> &step_names);

// Every limit against the record's steps, measurements and duration.
std::vector<LimitResult> evaluate_limits(const Limits &limits, const Record &r);

// The run's outcome and causes: set-up errors of the plug-in first, else
// every step that did not pass in step order, then every limit that did not;
// the first names the outcome. With none, a run that brought no radio up or
// listed no access point tested nothing, and a pass needs the board's identity.
void judge_run(Record &r);

} // namespace morve_host
