// Run ids: random (version 4) UUIDs in lower case.
#pragma once

#include <optional>
#include <string>

namespace rec {

// From the kernel's generator; nullopt when it gives nothing.
std::optional<std::string> new_run_id();

bool is_run_id(const std::string &text);

} // namespace rec
