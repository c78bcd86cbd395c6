// The DUTs' lines as the page carries them: serials shared with the line
// before only where the page's script can cut them, starts after the start
// before, and no more than the row needs for a DUT that passed at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "station/report/lines.h"
#include "station/storage/time_text.h"

namespace {

using nlohmann::json;

json line(const std::string &dut, const json &start, const std::string &final_outcome = "PASS",
          const json &cause = nullptr) {
    return {{"dut", dut},         {"station", "st-1"},      {"slot", "b01"},
            {"attempts", 1},      {"first", final_outcome}, {"final", final_outcome},
            {"cause", cause},     {"start", start},         {"last_start", start},
            {"duration_ms", 6100}};
}

json block_of(const std::vector<json> &lines) {
    std::string text;
    const station::report::Sink put = [&](std::string_view piece) { text += piece; };
    station::report::LinesWriter writer(put, json::object(),
                                        station::epoch_ms("2026-12-24T06:00:00.000Z"));
    for (const json &l : lines)
        writer.dut(l);
    writer.finish(0);
    return json::parse(text);
}

TEST(Lines, SerialsAreSharedOnlyUpToTheirFirstNonAsciiCharacter) {
    const std::string e = "\xc3\xa9"; // é, two bytes
    const json block = block_of({line("SN-" + e + "1", "2026-12-24T06:00:01.000Z"),
                                 line("SN-" + e + "2", "2026-12-24T06:00:02.000Z"),
                                 line("SN-" + e + "20", "2026-12-24T06:00:03.000Z"),
                                 line("AB", "2026-12-24T06:00:04.000Z")});
    const json &duts = block["duts"];
    EXPECT_EQ(duts[0][0], 0);
    EXPECT_EQ(duts[0][1], "SN-" + e + "1");
    EXPECT_EQ(duts[1][0], 3); // "SN-", never half of the é
    EXPECT_EQ(duts[1][1], e + "2");
    EXPECT_EQ(duts[2][0], 3);
    EXPECT_EQ(duts[3][0], 0);
    EXPECT_EQ(duts[3][1], "AB");
}

TEST(Lines, EachStartIsAfterTheStartBeforeItAndAPlainPassIsShort) {
    const json block =
        block_of({line("a", "2026-12-24T06:00:10.900Z"), line("b", nullptr, "FAIL", "no-5ghz-ap"),
                  line("c", "2026-12-24T06:01:10.000Z", "PASS", "odd"),
                  line("d", "2026-12-24T06:01:10.000Z", "ERROR", "time-out")});
    const json &duts = block["duts"];
    EXPECT_EQ(block["base_ms"], station::epoch_ms("2026-12-24T06:00:00.000Z"));
    EXPECT_EQ(duts[0][4], 10); // whole seconds after the window's start
    EXPECT_EQ(duts[0].size(), 6U);
    EXPECT_TRUE(duts[1][4].is_null()); // no start: the next counts from a's
    EXPECT_EQ(duts[2][4], 60);
    EXPECT_EQ(duts[3][4], 0);
    // A PASS with a cause keeps it; FAIL and ERROR keep theirs.
    const json &t = block["tables"];
    ASSERT_EQ(duts[2].size(), 11U);
    EXPECT_EQ(t["causes"][duts[2][9].get<std::size_t>()], "odd");
    EXPECT_EQ(t["outcomes"][duts[1][8].get<std::size_t>()], "FAIL");
    EXPECT_EQ(t["causes"][duts[3][9].get<std::size_t>()], "time-out");
    EXPECT_TRUE(duts[3][10].is_null()); // one attempt, no last start
    EXPECT_EQ(t["stations"], json({"st-1"}));
}

} // namespace
