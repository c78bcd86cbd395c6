// The replies the stand-in builds itself, in the real daemon's formats.
#pragma once

#include "scenario.h"

#include <string>
#include <vector>

namespace standin {

// The daemon's reply buffer holds 4096 bytes with the terminator.
constexpr size_t reply_buffer_size = 4096;

// "GET_CAPABILITY channels": one "Mode[X] Channels: ..." line per mode.
std::string capability_reply(Capability capability);

// "SCAN_RESULTS": the header line and one tab-separated line per access
// point, cut before the first line that would not fit the reply buffer.
std::string scan_results_reply(const std::vector<AccessPoint> &access_points);

} // namespace standin
