// How answers are shown: decoded text for a person at the bench, or one JSON
// object per line for scripts and line software.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "morve_host/answer.h"
#include "morve_host/plugin.h"

namespace morve_host {

// The access points of every answer, one per BSSID, in the order first seen;
// what a later answer tells about one fills in or updates the earlier view.
std::vector<AccessPoint> merge_seen(const std::vector<Answer> &answers);

// With `output`, what the library printed while registering comes first.
void print_registration(const std::string &path, const Plugin &plugin, bool output);
void print_answer(const Answer &a);
void print_summary(const std::vector<Answer> &answers);

nlohmann::json registration_json(const std::string &path, const Plugin &plugin);
nlohmann::json answer_json(const Answer &a);
nlohmann::json summary_json(const std::vector<Answer> &answers);

} // namespace morve_host
