// Who and what a record is about: the board, the plug-in file, the run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "morve_host/record.h"

namespace morve_host {

// The board as its files tell it; id is `given`, else wlan0's MAC.
BoardIdentity read_board(const std::optional<std::string> &given);

// "2026-12-24T21:00:00.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// The GNU build ID of an ELF file in hex, from its note; nullopt when the file
// cannot be read, is no ELF file, or carries none.
std::optional<std::string> gnu_build_id(const std::string &path);

// The version of the installed package that holds `file` (by its path or the
// one it resolves to), as the program `query` (dpkg-query) reports it; nullopt
// when no installed package holds it or the program cannot tell.
std::optional<std::string> package_version(const std::string &file,
                                           const std::string &query = "/usr/bin/dpkg-query");

} // namespace morve_host
