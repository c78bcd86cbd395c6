// Run ids: random (version 4) UUIDs in lower case, made and checked by
// libuuid.
#pragma once

#include <string>

namespace rec {

std::string new_run_id();

// A version 4 UUID of the RFC's variant, written in lower case.
bool is_run_id(const std::string &text);

} // namespace rec
