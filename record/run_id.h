// Run ids: random (version 4) UUIDs in lower case, canonical form.
#pragma once

#include <string>

namespace rec {

// From libuuid, which draws on the kernel's generator.
std::string new_run_id();

// Only what new_run_id makes: lower case, canonical, version 4, DCE variant.
bool is_run_id(const std::string &text);

} // namespace rec
