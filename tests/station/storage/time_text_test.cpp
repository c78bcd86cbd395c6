// Times as records and the command line give them: one sortable UTC form,
// and the line's own zone with its summer time.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "station/storage/time_text.h"

namespace {

// Feeds the time functions texts from tables and compares each result with the wanted one, where
// nullopt stands for a text that must be refused. The first table needs no zone: a time of day
// must end in Z there, and a bare date means midnight UTC. The second sets a zone before each row,
// because line_time takes only the text and reads it in the zone last accepted by use_time_zone.
struct Canonical {
    const char *text;
    std::optional<std::string> want;
};

// Fractions come out as three digits: .1 becomes .100 and .123456 becomes .123. 2028 has a 29
// February, but 2100 is a century not divisible by 400 and has none.
const Canonical canonical_cases[] = {
    {"2026-12-24T20:16:36.1Z", "2026-12-24T20:16:36.100Z"},
    {"2026-12-24T20:16:36Z", "2026-12-24T20:16:36.000Z"},
    {"2026-12-24T20:16:36.123456Z", "2026-12-24T20:16:36.123Z"},
    {"2026-12-24", "2026-12-24T00:00:00.000Z"},
    {"2028-02-29", "2028-02-29T00:00:00.000Z"},
    {"2026-12-31T23:59:60Z", "2026-12-31T23:59:60.000Z"}, // a leap second
    {"2026-02-29", std::nullopt},
    {"2100-02-29", std::nullopt},
    {"2026-04-31", std::nullopt},
    {"2026-13-01", std::nullopt},
    {"2026-1-01", std::nullopt},
    {"02026-01-01", std::nullopt},
    {"2026-12-24T24:00:00Z", std::nullopt},
    {"2026-12-24T20:16:36", std::nullopt},
    {"2026-12-24T20:16:36.Z", std::nullopt},
    {"2026-12-24 08:00", std::nullopt},
    {"2026-12-24T20:16:36Zx", std::nullopt},
    {"yesterday", std::nullopt},
    {"", std::nullopt},
};

TEST(TimeText, CanonicalFormOrNothing) {
    for (const Canonical &c : canonical_cases)
        EXPECT_EQ(station::canonical_time(c.text), c.want) << c.text;
}

TEST(TimeText, EpochAndBack) {
    // 1 second and 250 milliseconds after the epoch: 1 * 1000 + 250.
    EXPECT_EQ(station::epoch_ms("1970-01-01T00:00:01.250Z"), 1250);
    EXPECT_EQ(station::utc_text_of(station::epoch_ms("2026-12-24T20:16:36.100Z")),
              "2026-12-24T20:16:36.100Z");
}

// A text ending in Z already names its instant, so the zone must not shift it: 05:00:00Z stays
// 05:00 under Berlin.
struct Local {
    const char *zone, *text;
    std::optional<std::string> utc;
};

// Berlin: +1 in winter, +2 in summer; its day of change has 23 hours.
const Local local_cases[] = {
    {"Europe/Berlin", "2026-12-24", "2026-12-23T23:00:00.000Z"},
    {"Europe/Berlin", "2026-07-01 06:00", "2026-07-01T04:00:00.000Z"},
    {"Europe/Berlin", "2026-07-01T06:00:30", "2026-07-01T04:00:30.000Z"},
    {"Europe/Berlin", "2026-12-24T05:00:00Z", "2026-12-24T05:00:00.000Z"},
    {"America/New_York", "2026-12-24", "2026-12-24T05:00:00.000Z"},
    {"UTC", "2026-12-24", "2026-12-24T00:00:00.000Z"},
    {"Europe/Berlin", "2026-02-30", std::nullopt},
    {"Europe/Berlin", "2026-12-24 25:00", std::nullopt},
};

TEST(TimeText, TheLinesTimesAreReadInItsZone) {
    for (const Local &c : local_cases) {
        // A refused zone would leave the former one in force and the row would be judged in the
        // wrong zone, so the test stops here.
        ASSERT_TRUE(station::use_time_zone(c.zone)) << c.zone;
        EXPECT_EQ(station::line_time(c.text), c.utc) << c.zone << " " << c.text;
    }
    ASSERT_TRUE(station::use_time_zone("Europe/Berlin"));
    // The day ends at the next local midnight, 30 March 00:00 at +02:00, which is 22:00Z. Adding
    // 24 hours to its start, 23:00Z on the 28th, would give 23:00Z instead.
    EXPECT_EQ(station::end_of_day("2026-03-29"), "2026-03-29T22:00:00.000Z"); // 23 hours
    EXPECT_EQ(station::end_of_day("2026-12-31"), "2026-12-31T23:00:00.000Z");
    EXPECT_EQ(station::local_text("2026-07-01T04:00:30.000Z", true), "2026-07-01 06:00:30");
    EXPECT_EQ(station::local_day("2026-12-03T12:00:00.000Z"), "Thursday 3 December 2026");
    EXPECT_EQ(station::local_offset("2026-07-01T04:00:00.000Z"), "+02:00");
    EXPECT_EQ(station::time_zone_name(), "Europe/Berlin");
    for (const char *bad : {"Nowhere/City", "../etc/passwd", "/etc/localtime", "Europe"})
        EXPECT_FALSE(station::use_time_zone(bad)) << bad;
    EXPECT_EQ(station::time_zone_name(), "Europe/Berlin"); // unchanged by a refusal
    // The zone outlives this test, so UTC is set again for whatever runs next in the process.
    ASSERT_TRUE(station::use_time_zone("UTC"));
}

} // namespace
