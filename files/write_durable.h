// A file written so that it is there whole after a crash or not changed at
// all: a temporary beside it written whole and synced, renamed over it, and
// the directory synced so that the rename itself is kept.
#pragma once

#include <sys/types.h>

#include <string>

namespace files {

// Temporaries are named ".tmp-PID-NAME.XXXXXX" in the file's directory: one
// that a killed process left can be told by its PID (see temporary_owner).
inline constexpr const char *temp_prefix = ".tmp-";

// `text` as the whole of `path`, of mode `mode` (the umask plays no part).
// A symbolic link at `path` is replaced, never followed. 0, or the errno of
// what failed; then no temporary is left, and `path` is as it was unless
// only the directory's sync failed.
int write_durable(const std::string &path, const std::string &text, mode_t mode);

// 0666 less the process's umask: the mode of a new file a user made.
mode_t user_file_mode();

// The PID in a temporary's name, 0 when `name` is none.
long temporary_owner(const std::string &name);

} // namespace files
