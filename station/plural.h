// Counts as a person reads them: "1 error", "2 errors".
#pragma once

#include <cstddef>
#include <string>

namespace station {

// `n` and the noun, its plural `many` (default: one + "s") unless n is 1.
inline std::string counted(std::size_t n, const std::string &one, const std::string &many = "") {
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

} // namespace station
