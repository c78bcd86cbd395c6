/*
 * Reads report fields with a fallback in place of an exception when one is null or of another
 * type, and formats numbers, shares and bands for display.
 */
#include "station/report/fields.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace station::report {

using nlohmann::json;

// A fraction is cut, not rounded: 2.9 gives 2.
long count_of(const json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<long>() : 0;
}

std::string text_of(const json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The zero test comes before the division; 2 of 3 gives "66.7", without a percent sign.
std::string percent(long part, long whole) {
    if (whole == 0) {
        return "-";
    }
    return number(100.0 * static_cast<double>(part) / static_cast<double>(whole), 1);
}

// False sorts before true, so an empty band goes last. Bands compare as numbers, because as text
// "10" would come before "5".
bool band_order(const json &a, const json &b) {
    const auto key = [](const json &r) {
        const std::string band = text_of(r, "band");
        return std::make_tuple(band.empty(), std::strtod(band.c_str(), nullptr),
                               text_of(r, "name"));
    };
    return key(a) < key(b);
}

std::string band_title(const json &band) {
    return band.is_string() ? band.get<std::string>() + " GHz" : "no band";
}

} // namespace station::report
