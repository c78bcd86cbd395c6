// What the report chooses to show of a window: an attempt's detail with its
// log's end, details only for DUTs that did not pass at once, the day's
// heading in the line's zone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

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
    const json data = station::report::gather(*station::open_storage_read_only(url), day);
    EXPECT_EQ(data["window"]["heading"], "Thursday 24 December 2026");
    EXPECT_EQ(data["window"]["zone"], "Asia/Tokyo");
    EXPECT_EQ(data["window"]["since"], "2026-12-24 00:00:00");
    ASSERT_EQ(data["duts"].size(), 4U);
    EXPECT_EQ(data["base_ms"], station::epoch_ms("2026-12-24T01:00:00.000Z"));
    EXPECT_EQ(data["duts"][1][0], "b02");
    EXPECT_EQ(data["duts"][1][7], 3600);       // its first start, after b01's
    EXPECT_EQ(data["duts"][1][8], 7200);       // and its last
    EXPECT_TRUE(data["duts"][0][8].is_null()); // one attempt
    EXPECT_EQ(data["details"].size(), 2U);
    EXPECT_EQ(data["details"]["b02"].size(), 2U);
    EXPECT_EQ(data["details"]["b03"].size(), 1U);
    EXPECT_EQ(data["figures"]["total"]["yield"], 100.0 * 3 / 3);
    ASSERT_TRUE(station::use_time_zone("UTC"));
    std::filesystem::remove_all(dir);
}

} // namespace
