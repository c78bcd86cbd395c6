#include "station/table.h"

#include <algorithm>

namespace station {

std::size_t text_width(const std::string &text) {
    // UTF-8's continuation bytes start no character.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

Table::Table(std::vector<std::string> head, std::vector<bool> right) : right_(std::move(right)) {
    right_.resize(head.size(), false);
    least_.resize(head.size(), 0);
    rows_.push_back(std::move(head));
}

Table Table::headless(std::vector<bool> right) {
    Table table;
    table.least_.resize(right.size(), 0);
    table.right_ = std::move(right);
    return table;
}

void Table::at_least(std::size_t column, std::size_t width) {
    if (column < least_.size())
        least_[column] = std::max(least_[column], width);
}

void Table::add(std::vector<std::string> row) {
    row.resize(right_.size());
    rows_.push_back(std::move(row));
}

std::vector<std::string> Table::lines() const {
    std::vector<std::size_t> width = least_;
    for (const auto &row : rows_)
        for (std::size_t c = 0; c < row.size(); ++c)
            width[c] = std::max(width[c], text_width(row[c]));
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto &row : rows_) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string pad(width[c] - text_width(row[c]), ' ');
            if (c > 0)
                line += "  ";
            line += right_[c] ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::string Table::text() const {
    std::string out;
    for (const auto &line : lines())
        out += line + "\n";
    return out;
}

} // namespace station
