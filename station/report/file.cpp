/*
 * Reads and writes the report's files through the shared file helpers, turning the error numbers
 * they return into exceptions that name the path.
 */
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

void write_streamed(
    const std::string &path,
    const std::function<void(const std::function<void(std::string_view)> &)> &produce) {
    constexpr std::size_t flush_at = std::size_t{256} * 1024;
    files::DurableWriter file(path);
    std::string buffer;
    const auto flush = [&] {
        if (const int err = file.write(buffer); err != 0)
            fail(path, err);
        buffer.clear();
    };
    flush(); // a page that cannot be written is not read first
    // The buffer is below 256 KiB before a piece is added, so with twice that reserved a piece of
    // up to 256 KiB needs no reallocation.
    buffer.reserve(flush_at * 2);
    produce([&](std::string_view piece) {
        buffer += piece;
        if (buffer.size() >= flush_at)
            flush();
    });
    // Writes what remained below the threshold. An exception from produce or from a write leaves
    // the function before commit, so path is replaced only by a complete file.
    flush();
    if (const int err = file.commit(files::user_file_mode()); err != 0)
        fail(path, err);
}

} // namespace station::report
