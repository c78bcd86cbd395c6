#include "station/report/file.h"

#include <cstring>
#include <stdexcept>

#include "files/read_whole.h"
#include "files/write_durable.h"

namespace station::report {

namespace {

[[noreturn]] void fail(const std::string &path, int err) {
    throw std::runtime_error(path + ": " + std::strerror(err));
}

} // namespace

std::string read_file(const std::string &path) {
    std::string text;
    if (const int err = files::read_whole(path, text); err != 0)
        fail(path, err);
    return text;
}

void write_whole(const std::string &path, const std::string &text) {
    if (const int err = files::write_durable(path, text, files::user_file_mode()); err != 0)
        fail(path, err);
}

} // namespace station::report
