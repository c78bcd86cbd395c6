// What the report chooses to show of a window: an attempt's detail with its
// log's end, details only for DUTs that did not pass at once, the day's
// heading in the line's zone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "station/report/data.h"
#include "station/storage/storage.h"
#include "station/storage/time_text.h"
#include "tests/station/storage/records.h"

namespace {

using nlohmann::json;
using storage_test::make_record;
using storage_test::run_id;
using storage_test::RunSpec;

TEST(ReportData, AnAttemptKeepsTheEndOfALongLogAtACharacter) {
    RunSpec run;
    run.id = run_id(1);
    run.outcome = "ERROR";
    run.cause = "no-record";
    // Two-byte characters all along: wherever the cut falls, the kept end
    // must start on a character.
    std::string text = "start\n";
    for (int i = 0; i < 5000; ++i)
        text += "\xc3\xa9";
    run.log = text + "\nthe last line\n";
    const std::string log = station::report::attempt_detail(make_record(run))["log"];
    EXPECT_LT(log.size(), run.log->size());
    EXPECT_GT(log.size(), station::report::log_tail_bytes - 2);
    EXPECT_EQ(run.log->substr(run.log->size() - log.size()), log);
    EXPECT_EQ(log.substr(0, 2), "\xc3\xa9");
}

TEST(ReportData, WithoutTheStationsLogAnAttemptShowsWhatItsFailedStepsPrinted) {
    RunSpec run;
    run.id = run_id(2);
    run.outcome = "FAIL";
    run.cause = "no-5ghz-ap";
    run.last_output = "no 5 GHz access point";
    run.limits = {storage_test::reference("bench-24", "2.4", -75, -70, -10)};
    const json detail = station::report::attempt_detail(make_record(run));
    EXPECT_EQ(detail["log"], "show-all:\nno 5 GHz access point\n");
    ASSERT_EQ(detail["limits"].size(), 1U);
    EXPECT_EQ(detail["limits"][0][3], -75); // measured, against min and max
    EXPECT_EQ(detail["limits"][0][4], -70);
    EXPECT_EQ(detail["steps"].size(), 3U);
}

TEST(ReportData, DetailsOnlyForDutsThatDidNotPassAtOnceAndTheDayInTheLinesZone) {
    const std::string dir = ::testing::TempDir() + "report-data-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string url = "sqlite:" + dir + "/line.db";
    std::filesystem::remove(dir + "/line.db");
    {
        auto storage = station::open_storage(url);
        const char *const outcomes[] = {"PASS", "FAIL", "PASS", "ERROR", "PASS"};
        const char *const boards[] = {"b01", "b02", "b02", "b03", "b04"};
        for (int n = 0; n < 5; ++n) {
            RunSpec run;
            run.id = run_id(n + 1);
            run.board = boards[n];
            run.outcome = outcomes[n];
            if (run.outcome != "PASS")
                run.cause = run.outcome == "FAIL" ? "no-5ghz-ap" : "time-out";
            run.start = "2026-12-24T0" + std::to_string(n + 1) + ":00:00.000Z";
            storage->store(make_record(run));
        }
    }
    ASSERT_TRUE(station::use_time_zone("Asia/Tokyo"));
    // Tokyo's 24 December runs from 15:00 UTC the day before.
    const station::Filter day{station::line_time("2026-12-24"), std::nullopt,
                              station::end_of_day("2026-12-24")};
    EXPECT_EQ(day.since, "2026-12-23T15:00:00.000Z");
    const auto storage = station::open_storage_read_only(url);
    const json data = station::report::gather(*storage, day);
    EXPECT_EQ(data["window"]["heading"], "Thursday 24 December 2026");
    EXPECT_EQ(data["window"]["zone"], "Asia/Tokyo");
    EXPECT_EQ(data["window"]["since"], "2026-12-24 00:00:00");
    EXPECT_EQ(data["figures"]["total"]["yield"], 100.0 * 3 / 3);
    std::vector<json> lines;
    std::vector<std::pair<std::size_t, std::string>> attempts;
    const std::size_t undetailed = station::report::each_line(
        *storage, day, [&](const json &line) { lines.push_back(line); },
        [&](std::size_t at, const json &detail) { attempts.emplace_back(at, detail["run_id"]); });
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[1]["dut"], "b02");
    EXPECT_EQ(lines[2]["dut"], "b03");
    EXPECT_EQ(undetailed, 0U);
    // b02's two attempts and b03's one, each with its DUT's line.
    const std::vector<std::pair<std::size_t, std::string>> want = {
        {1, run_id(2)}, {1, run_id(3)}, {2, run_id(4)}};
    EXPECT_EQ(attempts, want);
    // The page's block: times from the window's start, each start after the
    // one before, a retested DUT's last start after its first.
    std::string page;
    station::report::write_report(*storage, day, "", "now",
                                  [&](std::string_view piece) { page += piece; });
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto from = page.find(open) + open.size();
    const json block = json::parse(page.substr(from, page.find("</script>", from) - from));
    EXPECT_EQ(block["base_ms"], station::epoch_ms("2026-12-23T15:00:00.000Z"));
    for (const char *part : {"window", "causes", "signals", "durations"})
        EXPECT_EQ(block["summary"][part], data[part]) << part;
    EXPECT_EQ(block["summary"]["figures"]["stations"], data["figures"]["stations"]);
    // b01's hour, 01:00 UTC, and its verdict.
    const json &hour = block["summary"]["figures"]["hours"][0];
    EXPECT_EQ(hour[1], station::epoch_ms("2026-12-24T01:00:00.000Z") / 3600000);
    EXPECT_EQ(hour[2], 100.0);
    ASSERT_EQ(block["duts"].size(), 4U);
    EXPECT_EQ(block["duts"][0][4], 10 * 3600); // 01:00 UTC
    EXPECT_EQ(block["duts"][0].size(), 6U);    // passed at once
    EXPECT_EQ(block["duts"][1][4], 3600);
    EXPECT_EQ(block["duts"][1][6], 2);     // attempts
    EXPECT_EQ(block["duts"][1][10], 3600); // its last start
    EXPECT_EQ(block["details"].size(), 3U);
    EXPECT_EQ(block["undetailed"], 0);
    ASSERT_TRUE(station::use_time_zone("UTC"));
    std::filesystem::remove_all(dir);
}

} // namespace
