// The results parser on any reply text: the reply split into rows, the rows
// into access-point records, each on storage of any size, against the
// sanitizers and the cores' own promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <span>
#include <vector>

#include "module/ap_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The input gives a row count, a record count and a reply text, which then pass through both
// parsing steps in turn. The reply is split into rows first, and the returned count decides how
// many rows the record parser may read. Rows and records start with different nonzero fills, so
// the checks can tell bytes that were cleared from bytes that were never written. Any mismatch
// aborts the run.
constexpr unsigned char row_fill = 0xa5;
constexpr unsigned char ap_fill = 0x5a;
// wifi_get_result terminates a reply of at most 4095 characters.
constexpr size_t reply_capacity = 4096;

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

// Takes untyped storage so that rows, single fields and whole records, padding included, go
// through the same check; a length of 0 passes.
bool all_bytes(const void *p, size_t n, unsigned char value) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != value) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The two counts are drawn separately, so there may be more rows than records or the reverse,
    // and either may be 0.
    const size_t row_count = in.ConsumeIntegralInRange<size_t>(0, 24);
    const size_t ap_count = in.ConsumeIntegralInRange<size_t>(0, 24);
    std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
    // One byte is kept for the terminator: a 5000-byte input becomes 4095 characters in a
    // 4096-byte block.
    if (bytes.size() > reply_capacity - 1) {
        bytes.resize(reply_capacity - 1);
    }

    // Exactly the text and its terminator, so a read past it is caught.
    const std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!bytes.empty()) {
        memcpy(text.get(), bytes.data(), bytes.size());
    }
    text[bytes.size()] = '\0';

    const std::unique_ptr<ap_table::row[]> rows(new ap_table::row[row_count]);
    memset(rows.get(), row_fill, row_count * sizeof(ap_table::row));
    const std::span<ap_table::row> all_rows(rows.get(), row_count);

    const int stored = ap_table::store_result_lines(text.get(), all_rows);
    // The sign is tested before the cast, because -1 as size_t would be a huge number. The `first`
    // call below also relies on this bound.
    require(stored >= 0 && static_cast<size_t>(stored) <= row_count, "count within the rows");
    for (size_t i = 0; i < row_count; ++i) {
        if (i < static_cast<size_t>(stored)) {
            const size_t n = strnlen(rows[i], ap_table::row_size);
            // n equal to row_size would mean that no terminator was found in the row.
            require(n > 0 && n < ap_table::row_size, "stored row is non-empty and terminated");
            require(memchr(rows[i], '\n', n) == nullptr, "stored row holds no line break");
            // The rows began as 0xa5, so zeros behind the text prove that the whole row was
            // written, not just one terminator.
            require(all_bytes(rows[i] + n, ap_table::row_size - n, 0), "rest of a row is zero");
        } else {
            require(all_bytes(rows[i], ap_table::row_size, row_fill), "rows past the count kept");
        }
    }

    const std::unique_ptr<wifi_ap_t[]> aps(new wifi_ap_t[ap_count]);
    memset(aps.get(), ap_fill, ap_count * sizeof(wifi_ap_t));
    // With 8 rows and 3 records, three are parsed; with 3 rows and 8 records, the last five must
    // come back zeroed.
    const size_t parsed = std::min(static_cast<size_t>(stored), ap_count);
    // Only the stored rows are passed on. The others still hold the fill and have no terminator to
    // stop a reader.
    ap_table::parse_rows(all_rows.first(static_cast<size_t>(stored)),
                         std::span<wifi_ap_t>(aps.get(), ap_count));
    for (size_t i = 0; i < ap_count; ++i) {
        const wifi_ap_t &ap = aps[i];
        if (i >= parsed) {
            require(all_bytes(&ap, sizeof ap, 0), "records past the rows are zero");
            continue;
        }
        // The BSSID always keeps its last byte as a terminator, while a name may use its whole
        // field; that is why only the BSSID is checked here.
        require(ap.bssid[sizeof ap.bssid - 1] == 0, "bssid always terminated");
        require(memchr(ap.bssid, '\t', sizeof ap.bssid) == nullptr, "bssid holds no tab");
        require(memchr(ap.name, '\t', sizeof ap.name) == nullptr, "name holds no tab");
        const size_t bssid_len = strnlen(reinterpret_cast<const char *>(ap.bssid), 32);
        require(all_bytes(ap.bssid + bssid_len, sizeof ap.bssid - bssid_len, 0),
                "bssid padded with zeros");
        const size_t name_len = strnlen(reinterpret_cast<const char *>(ap.name), 32);
        // For a name of 32 characters the remaining length is 0 and the check passes.
        require(all_bytes(ap.name + name_len, sizeof ap.name - name_len, 0),
                "name padded with zeros");
    }
    return 0;
}
