// A file read whole, by the host and the station alike.
#pragma once

#include <cstddef>
#include <string>

namespace files {

struct ReadRules {
    // Never through a symbolic link (ELOOP).
    bool no_link = false;
    // Only a plain file of this process's user (EPERM otherwise): what another
    // local user could have put there is not believed.
    bool own_plain_file = false;
    // A file longer than this is refused (EFBIG), so a bent one cannot fill memory.
    std::size_t most = static_cast<std::size_t>(-1);
};

// The file's bytes appended to `text`; 0, or the errno of why it could not be
// read (`text` then holds nothing of it).
int read_whole(const std::string &path, std::string &text, const ReadRules &rules = {});

} // namespace files
