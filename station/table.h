// Plain text tables for the answers of history and yield: columns as wide
// as their widest cell, numbers to the right.
#pragma once

#include <string>
#include <vector>

namespace station {

class Table {
  public:
    explicit Table(std::vector<std::string> head, std::vector<bool> right = {});
    void add(std::vector<std::string> row);
    std::string text() const;

  private:
    std::vector<std::vector<std::string>> rows_;
    std::vector<bool> right_;
};

} // namespace station
