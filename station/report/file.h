// Whole files in and out for the report, a reader never sees half a page:
// the shared file helpers, failures thrown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace station::report {

// The file's bytes; throws std::runtime_error "PATH: reason".
std::string read_file(const std::string &path);

// `text` as the whole of `path`, durably (files/write_durable.h), of the mode
// any other file of its user's has; on a failure std::runtime_error "PATH:
// reason" is thrown and nothing is left behind.
void write_whole(const std::string &path, const std::string &text);

// The same for a file given piece by piece to the sink `produce` is handed;
// should `produce` throw, nothing is left behind and `path` is as it was.
void write_streamed(
    const std::string &path,
    const std::function<void(const std::function<void(std::string_view)> &)> &produce);

} // namespace station::report
