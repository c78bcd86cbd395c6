// SHA-256 (FIPS 180-4) of a text, in lower-case hex. Neither the board's
// sysroot nor the C library offers one, and the record names its limits by it.
#pragma once

#include <string>

namespace rec {

std::string sha256_hex(const std::string &data);

} // namespace rec
