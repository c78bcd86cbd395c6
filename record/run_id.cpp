#include "record/run_id.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace rec {

std::string new_run_id() {
    uuid_t u;
    // From the kernel's generator; libuuid falls back on its own only
    // where the kernel has none.
    uuid_generate_random(u);
    char text[UUID_STR_LEN];
    uuid_unparse_lower(u, text);
    return text;
}

bool is_run_id(const std::string &t) {
    uuid_t u;
    // uuid_parse takes either case; a record's id is written in lower case.
    if (t.size() != UUID_STR_LEN - 1 || uuid_parse(t.c_str(), u) != 0 ||
        std::any_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'F'; }))
        return false;
    return uuid_type(u) == UUID_TYPE_DCE_RANDOM && uuid_variant(u) == UUID_VARIANT_DCE;
}

} // namespace rec
