/*
 * Reduces benchmark samples to printable text. Raw values become a Stats, whose n of zero travels
 * on to the cell text as the mark of a missing measurement. A Table holds finished strings until
 * print measures the columns in one pass and pads them in a second.
 */
#include "bench/perf/figures.h"

#include <algorithm>
#include <cstdio>

namespace perf {

Stats stats(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    // Both forms need the sorted order: 4, 1, 3, 2 becomes 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
    s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

std::string fmt(int decimals, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string cell(const Stats &s, int decimals) {
    if (s.n == 0) {
        return "not measured";
    }
    return fmt(decimals, s.median) + " [" + fmt(decimals, s.min) + ", " + fmt(decimals, s.max) +
           "]";
}

std::string verdict(bool measured, bool pass) {
    return !measured ? "not measured" : pass ? "pass" : "miss";
}

void Table::print(const std::string &title) const {
    std::vector<size_t> width;
    for (const auto &r : rows_) {
        // Rows may differ in length; the max keeps a shorter row from dropping columns already
        // measured.
        width.resize(std::max(width.size(), r.size()));
        for (size_t i = 0; i < r.size(); ++i) {
            width[i] = std::max(width[i], r[i].size());
        }
    }
    std::printf("\n%s\n", title.c_str());
    for (size_t n = 0; n < rows_.size(); ++n) {
        std::string line = "|";
        for (size_t i = 0; i < width.size(); ++i) {
            const std::string text = i < rows_[n].size() ? rows_[n][i] : "";
            line += " " + text + std::string(width[i] - text.size(), ' ') + " |";
        }
        std::printf("%s\n", line.c_str());
        if (n == 0) {
            line = "|";
            for (const size_t w : width) {
                // Two more dashes cover the blanks on either side of the text.
                line += std::string(w + 2, '-') + "|";
            }
            std::printf("%s\n", line.c_str());
        }
    }
}

std::string toml_string(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace perf
