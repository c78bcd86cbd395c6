// Whole files in and out: a reader never sees half a report.
#pragma once

#include <string>

namespace station::report {

// The file's bytes; throws std::runtime_error "PATH: reason".
std::string read_file(const std::string &path);

// Writes `text` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`; on any failure nothing is left behind and
// std::runtime_error "PATH: reason" is thrown.
void write_whole(const std::string &path, const std::string &text);

} // namespace station::report
