// Reading the report data, whose fields may be null, and writing its figures.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace station::report {

// A number as a long; null, missing or not a number give 0.
long count_of(const nlohmann::json &object, const char *key);

// A string field; null, missing or not a string give "".
std::string text_of(const nlohmann::json &object, const char *key);

// `v` with `decimals` digits after the point.
std::string number(double v, int decimals);

// The share of `part` in `whole` in percent, one decimal; "-" when `whole` is 0.
std::string percent(long part, long whole);

// Orders reference access points by band ("2.4", "5", "6"; none last), then name.
bool band_order(const nlohmann::json &a, const nlohmann::json &b);

// A band as shown: "2.4 GHz", or "no band".
std::string band_title(const nlohmann::json &band);

} // namespace station::report
