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

// Outcome and cause of a step whose handler ran and was decoded into `a`.
void judge_step(Step &s, const Answer &a);

// The access points of all steps merged by BSSID, and the counts per band.
Measurements measure(const std::vector<Step> &steps, std::optional<bool> wifi5g_capable);

// Every limit against the record's steps, measurements and duration.
std::vector<LimitResult> evaluate_limits(const Limits &limits, const Record &r);

// The run's outcome and cause: set-up errors of the plug-in first, then the
// first step or limit that did not pass, in order; no step at all is an error.
void judge_run(Record &r);

} // namespace morve_host
