// The record reader on any line a board's command prints: it never fails
// other than by refusing, and what it takes it writes back as a record it
// takes again, unchanged.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "record/codec.h"

namespace {

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    std::string why;
    const auto r = rec::record_of_line(line, why);
    if (!r)
        return 0;
    require(why.empty(), "a reason given for a record taken");
    const nlohmann::json written = rec::record_json(*r);
    const auto again = rec::read_record(written, why);
    require(again.has_value(), "a record written is not taken back");
    require(rec::record_json(*again) == written, "a record changes on its way back");
    return 0;
}
