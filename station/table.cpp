/*
 * Collects rows under a heading, which is stored as row 0 and fixes the column count, then
 * measures and pads them when the text is asked for.
 */
#include "station/table.h"

#include <algorithm>

namespace station {

Table::Table(std::vector<std::string> head, std::vector<bool> right) : right_(std::move(right)) {
    // Columns without a flag are left-aligned.
    right_.resize(head.size(), false);
    rows_.push_back(std::move(head));
}

void Table::add(std::vector<std::string> row) {
    // Short rows gain empty cells and long ones lose their extra cells, so the column indexes in
    // text() fit every row.
    row.resize(rows_.front().size());
    rows_.push_back(std::move(row));
}

std::string Table::text() const {
    std::vector<std::size_t> width(rows_.front().size(), 0);
    for (const auto &row : rows_)
        for (std::size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    std::string out;
    for (const auto &row : rows_) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string pad(width[c] - row[c].size(), ' ');
            if (c > 0)
                line += "  ";
            // A left-aligned last cell gets no padding.
            line += right_[c] ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
        }
        out += line + "\n";
    }
    return out;
}

} // namespace station
