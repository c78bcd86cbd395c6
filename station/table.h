// Plain text tables of the station: history's and yield's answers, the live
// view's board lines. Columns as wide as their widest cell (in characters, so
// a UTF-8 name keeps its column), numbers to the right.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace station {

// How many columns `text` takes on a terminal: its UTF-8 characters.
std::size_t text_width(const std::string &text);

class Table {
  public:
    explicit Table(std::vector<std::string> head, std::vector<bool> right = {});
    // A table of `right.size()` columns without a heading line.
    static Table headless(std::vector<bool> right);
    // A column never narrower than `width`, whatever its cells: lines
    // redrawn with other cells stay in place.
    void at_least(std::size_t column, std::size_t width);
    void add(std::vector<std::string> row);
    // Every line, the heading's first, without line ends.
    std::vector<std::string> lines() const;
    std::string text() const;

  private:
    Table() = default;
    std::vector<std::vector<std::string>> rows_;
    std::vector<bool> right_;
    std::vector<std::size_t> least_;
};

} // namespace station
