// The shared record: the reader keeps every rule of the schema (the same table
// of records as the schema's own test), what it writes it reads back, and its
// helpers: times, run ids, the limits' digest.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <set>
#include <string>

#include "record/codec.h"
#include "record/run_id.h"
#include "record/sha256.h"
#include "record/time.h"

namespace {

using nlohmann::json;

// Parsed once, on first use, and then shared; callers get a reference that stays valid to the end
// of the program. If the file cannot be opened, json::parse sees empty input and throws.
const json &table() {
    static const json t = [] {
        std::ifstream f(RECORD_CASES);
        return json::parse(f);
    }();
    return t;
}

// A case either brings a whole record, which is taken as it is, or a list of edits to the shared
// base. Edits are applied in order, so a later one sees the result of those before it.
json applied(const json &c) {
    if (c.contains("record"))
        return c["record"];
    // A copy, so that the edits of one case do not leak into the next.
    json r = table()["base"];
    for (const json &edit : c["set"]) {
        // The first element is a JSON pointer, the second the new value or "$remove". To remove
        // "/a/b", the object at "/a" is looked up and its key "b" erased; that form of erase works
        // on objects only, not on array elements.
        const json::json_pointer at(edit[0].get<std::string>());
        if (edit[1] == "$remove")
            r[at.parent_pointer()].erase(at.back());
        else
            r[at] = edit[1];
    }
    return r;
}

struct Case {
    std::string name;
    json record;
    bool valid;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const json &c : table()["cases"])
        out.push_back({c["name"].get<std::string>(), applied(c), c["valid"].get<bool>()});
    return out;
}

// Prints the name alone; otherwise a failure would show the whole record.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class RecordCases : public ::testing::TestWithParam<Case> {};

// A valid record has to survive a round trip, and a bent one has to be refused with a reason
// given.
TEST_P(RecordCases, ReaderAgreesWithTheSchema) {
    const Case &c = GetParam();
    std::string why;
    const auto r = rec::read_record(c.record, why);
    if (c.valid) {
        ASSERT_TRUE(r) << why;
        // What is read is what is written: every key, every value.
        std::string again;
        const json written = rec::record_json(*r);
        // Compares complete documents, so a key that the reader drops or the writer adds fails
        // here even though the read itself succeeded.
        EXPECT_EQ(written, c.record) << written.dump(1);
        EXPECT_TRUE(rec::read_record(written, again)) << again;
    } else {
        EXPECT_FALSE(r) << "taken: " << c.record.dump();
        EXPECT_FALSE(why.empty());
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique. The
// index in front keeps apart names that become equal once other characters are replaced: "a-b" and
// "a b" would both end in "a_b".
std::string name_of(const ::testing::TestParamInfo<Case> &info) {
    std::string n = std::to_string(info.index) + "_";
    for (char ch : info.param.name)
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, RecordCases, ::testing::ValuesIn(cases()), name_of);

// Sets a floor for both kinds, so that a table that lost its cases cannot pass by testing almost
// nothing.
TEST(RecordCases, TableHoldsBothKinds) {
    std::size_t good = 0, bent = 0;
    for (const Case &c : cases())
        (c.valid ? good : bent) += 1;
    EXPECT_GE(good, 10u);
    EXPECT_GE(bent, 22u);
}

// A refused line leaves why empty if it never claimed to be a record, and filled if it claimed to
// be one and is broken. Callers need both the result and why to tell the two apart.
TEST(RecordLine, TellsNoRecordFromABentOne) {
    std::string why;
    EXPECT_FALSE(rec::record_of_line(R"({"type":"begin","index":0,"name":"open"})", why));
    EXPECT_TRUE(why.empty());
    EXPECT_FALSE(rec::record_of_line("merrow-record/1 is what it said", why));
    EXPECT_TRUE(why.empty());
    EXPECT_FALSE(rec::record_of_line(
        R"({"schema":"merrow-record/1","run_id":"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c","outcome":"PASS"})",
        why));
    EXPECT_NE(why.find("has no"), std::string::npos) << why;
    EXPECT_TRUE(rec::record_of_line(table()["base"].dump(), why)) << why;
    // Cut short: it claims to be a record and is none.
    const std::string whole = table()["base"].dump();
    // Dropping the last character takes away the closing brace, so the text no longer parses but
    // still names the schema.
    EXPECT_FALSE(rec::record_of_line(whole.substr(0, whole.size() - 1), why));
    EXPECT_EQ(why, "(the record): not JSON");
}

TEST(RecordTime, WritesAndReadsMilliseconds) {
    using namespace std::chrono;
    const rec::WallClock::time_point t{milliseconds(1798146000123LL)};
    EXPECT_EQ(rec::utc_text(t), "2026-12-24T21:00:00.123Z");
    EXPECT_EQ(rec::parse_utc("2026-12-24T21:00:00.123Z"), t);
    // One millisecond before the epoch must round down to the previous second and give .999;
    // rounding towards zero would land in 1970.
    EXPECT_EQ(rec::utc_text(rec::WallClock::time_point{milliseconds(-1)}),
              "1969-12-31T23:59:59.999Z");
}

// Covers both dates that do not exist and forms that are not exact, such as a one-digit hour, a
// space for the T, two fraction digits or no Z. 29 February is refused for 2026 and taken for
// 2028, a leap year.
TEST(RecordTime, RefusesWhatIsNoRealMoment) {
    for (const char *t :
         {"2026-02-29T00:00:00.000Z", "2026-04-31T00:00:00.000Z", "2026-12-24T24:00:00.000Z",
          "2026-12-24T1:00:00.000Z", "2026-12-24 21:00:00.123Z", "2026-12-24T21:00:00.12Z",
          "2026-12-24T21:00:00.123", "2026-12-24T21:00:00.1x3Z", ""})
        EXPECT_FALSE(rec::parse_utc(t)) << t;
    EXPECT_TRUE(rec::parse_utc("2028-02-29T00:00:00.000Z"));
}

TEST(RunId, ManyAreDistinctAndValid) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = rec::new_run_id();
        EXPECT_TRUE(rec::is_run_id(id)) << id;
        seen.insert(id);
    }
    // A set keeps one copy of equal ids, so a single repeat would leave fewer than 1000.
    EXPECT_EQ(seen.size(), 1000U);
}

// Only the one form new_run_id writes passes, whatever else libuuid would parse.
struct RunIdText {
    // A std::string and not a char pointer, so that a row can hold a NUL inside its text.
    std::string text;
    bool valid;
};
void PrintTo(const RunIdText &c, std::ostream *os) {
    *os << '"';
    // Shows a NUL as a visible \0, which would otherwise vanish from the failure message.
    for (const char ch : c.text)
        *os << (ch == '\0' ? std::string("\\0") : std::string(1, ch));
    *os << '"';
}
class RunIdForm : public ::testing::TestWithParam<RunIdText> {};
TEST_P(RunIdForm, OnlyLowerCaseCanonicalVersion4) {
    EXPECT_EQ(rec::is_run_id(GetParam().text), GetParam().valid);
}
// The third group must start with 4 and the fourth with 8, 9, a or b. Length alone does not
// decide: the rows with a leading space, without hyphens and with a NUL inside all have 36
// characters. The NUL row passes its length explicitly, since the text would otherwise end at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, RunIdForm,
    ::testing::Values(
        RunIdText{"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c", true},
        RunIdText{"0f8e3c1a-5b2d-4c7e-8a10-3d4e5f6a7b8c", true},
        RunIdText{"0f8e3c1a-5b2d-4c7e-aa10-3d4e5f6a7b8c", true},
        RunIdText{"0f8e3c1a-5b2d-4c7e-ba10-3d4e5f6a7b8c", true},
        RunIdText{"0F8E3C1A-5B2D-4C7E-9A10-3D4E5F6A7B8C", false}, // upper case
        RunIdText{"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8C", false}, // one upper-case letter
        RunIdText{"0f8e3c1a-5b2d-1c7e-9a10-3d4e5f6a7b8c", false}, // version 1
        RunIdText{"0f8e3c1a-5b2d-3c7e-9a10-3d4e5f6a7b8c", false}, // version 3
        RunIdText{"0f8e3c1a-5b2d-4c7e-7a10-3d4e5f6a7b8c", false}, // NCS variant
        RunIdText{"0f8e3c1a-5b2d-4c7e-ca10-3d4e5f6a7b8c", false}, // Microsoft's variant
        RunIdText{"0f8e3c1a-5b2d-4c7e-ea10-3d4e5f6a7b8c", false}, // the reserved one
        RunIdText{"00000000-0000-0000-0000-000000000000", false}, // nil
        RunIdText{"{0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c}", false},
        RunIdText{"urn:uuid:0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c", false},
        RunIdText{"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8", false},   // 35 characters
        RunIdText{"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c0", false}, // 37
        RunIdText{"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c\n", false},
        RunIdText{" 0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8", false},
        RunIdText{"0f8e3c1a5b2d4c7e9a103d4e5f6a7b8c0000", false}, // no hyphens
        RunIdText{"0f8e3c1a-5b2d4-c7e-9a10-3d4e5f6a7b8c", false}, // one out of place
        RunIdText{"0f8e3c1g-5b2d-4c7e-9a10-3d4e5f6a7b8c", false}, // not hexadecimal
        RunIdText{std::string("0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b\0c", 36), false},
        RunIdText{"", false}));

// FIPS 180-4's examples, and the lengths where the padding takes a block more.
struct Digest {
    std::string data, hex;
};
// Prints the size only, as one of the rows is a million bytes long.
void PrintTo(const Digest &d, std::ostream *os) {
    *os << d.data.size() << " bytes";
}
class Sha256 : public ::testing::TestWithParam<Digest> {};
TEST_P(Sha256, KnownDigest) {
    EXPECT_EQ(rec::sha256_hex(GetParam().data), GetParam().hex);
}
// Padding adds one byte and an 8-byte length to blocks of 64. With 55 bytes that makes exactly 64
// and fits in one block; 56 bytes need a second, and 64 bytes fill the first so that the padding
// gets a block of its own. The million bytes run through 15625 full blocks before the padding.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256,
    ::testing::Values(
        Digest{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Digest{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Digest{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Digest{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqk"
               "lmnopqrlmnopqrsmnopqrstnopqrstu",
               "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        Digest{std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Digest{std::string(55, 'a'),
               "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        Digest{std::string(56, 'a'),
               "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        Digest{std::string(64, 'a'),
               "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"}));

} // namespace
