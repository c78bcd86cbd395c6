#include "record/run_id.h"

#include <uuid/uuid.h>

#include <array>

namespace rec {

namespace {
// 36 characters and the terminating NUL, as uuid_unparse writes them.
using UuidText = std::array<char, 37>;
} // namespace

std::string new_run_id() {
    uuid_t u;
    uuid_generate_random(u);
    UuidText text{};
    uuid_unparse_lower(u, text.data());
    return text.data();
}

bool is_run_id(const std::string &text) {
    uuid_t u;
    // uuid_parse takes upper case too and reads no further than 36
    // characters: the round trip holds the text to the one form.
    if (text.size() != 36 || uuid_parse(text.c_str(), u) != 0)
        return false;
    if (uuid_type(u) != UUID_TYPE_DCE_RANDOM || uuid_variant(u) != UUID_VARIANT_DCE)
        return false;
    UuidText back{};
    uuid_unparse_lower(u, back.data());
    return text == back.data();
}

} // namespace rec
