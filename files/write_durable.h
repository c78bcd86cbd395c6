// A file written so that it is there whole after a crash or not changed at
// all: a temporary beside it written whole and synced, renamed over it, and
// the directory synced so that the rename itself is kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace files {

// Temporaries are named ".tmp-PID-NAME.XXXXXX" in the file's directory: one
// that a killed process left can be told by its PID (see temporary_owner).
inline constexpr const char *temp_prefix = ".tmp-";

// `text` as the whole of `path`, of mode `mode` (the umask plays no part).
// A symbolic link at `path` is replaced, never followed. 0, or the errno of
// what failed; then no temporary is left, and `path` is as it was unless
// only the directory's sync failed.
int write_durable(const std::string &path, const std::string &text, mode_t mode);

// The same, the text given piece by piece (a page too large to hold): nothing
// is at `path` until commit() succeeds, and a writer given up uncommitted
// leaves no temporary behind.
class DurableWriter {
  public:
    explicit DurableWriter(const std::string &path);
    ~DurableWriter();
    DurableWriter(const DurableWriter &) = delete;
    DurableWriter &operator=(const DurableWriter &) = delete;

    // 0, or the errno of what failed; the first failure stays.
    int write(std::string_view text);
    // The file of mode `mode` at `path`, as write_durable leaves it.
    int commit(mode_t mode);

  private:
    void give_up();

    std::string path_, dir_, temp_;
    int fd_ = -1;
    int err_ = 0;
};

// 0666 less the process's umask: the mode of a new file a user made.
mode_t user_file_mode();

// The PID in a temporary's name, 0 when `name` is none.
long temporary_owner(const std::string &name);

} // namespace files
