// The host's judgement on its own: steps from what was read of an answer and
// what the library printed, measurements, limits, and the run's causes, on
// records built here the way a run builds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morve_host/verdict.h"

namespace {

using namespace morve_host;

// What a good open and a good scan print (abridged to the messages judged).
constexpr const char *kOpened = "wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0"
                                "wifi_connect_to_supplicant Success!\n"
                                "attach monitor connection Success!\n";
// Holds both things a good scan shows: an answered get_cap_ch query with wifi5G_flag=1, from which
// measure() reads a capability of true, and a wifinum above 0. Rows and tests that need a bad scan
// write their own text instead.
constexpr const char *kScanned = "command get_cap_ch rsp = Mode[A] Channels: 36\n"
                                 "wifi5G_flag=1\n\nwifinum = 2 \n";

// Builds a step as if already judged, without going through judge_step. An outcome other than pass
// gets the stand-by cause "operation-failed", so judge_run has something to collect; tests that
// look for another cause overwrite it afterwards.
Step step(const std::string &name, Outcome outcome, const std::string &output = "") {
    Step s;
    s.name = name;
    s.operation = true;
    s.outcome = outcome;
    if (outcome != Outcome::pass) {
        s.cause = "operation-failed";
    }
    s.output = output;
    return s;
}

// One row of the table: the first fields are what judge_step is given, the last two what it must
// conclude. The rows are written positionally, so a field added or moved here shifts the whole
// table.
struct StepCase {
    const char *name;
    const char *step;
    bool operation;
    Reading reading;
    Answer::Kind kind;
    int returned;
    int result; // -1: none
    const char *output;
    Outcome outcome;
    const char *cause; // null for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase. Without it a failing row would be shown as raw bytes rather than by its name.
[[maybe_unused]] void PrintTo(const StepCase &c, std::ostream *os) {
    *os << c.name;
}

class Steps : public testing::TestWithParam<StepCase> {};

// Fills the step and the answer by hand, then lets judge_step write outcome and cause into the
// same step. The rows cover three layers: how the answer was read, its result byte, and the
// printed text. A result byte of 0 is not enough for a pass: an open with 0 whose output says
// wpa_ctrl_open2 failed is expected to fail as "not-connected".
TEST_P(Steps, AreJudgedOnWhatWasReadAndWhatTheLibraryPrinted) {
    const StepCase &c = GetParam();
    Answer a;
    a.kind = c.kind;
    a.reading = c.reading;
    a.returned = c.returned;
    // A negative value in the row leaves a.result untouched, which is how the rows of kind at are
    // judged: on the returned value and the output alone.
    if (c.result >= 0) {
        a.result = c.result;
    }
    Step s;
    s.name = c.step;
    s.operation = c.operation;
    s.output = c.output;
    judge_step(s, a);
    // The std::string on one side makes this a comparison of text, not of pointers, and a mismatch
    // prints the two names.
    EXPECT_EQ(outcome_name(s.outcome), std::string(outcome_name(c.outcome)));
    // A std::string cannot be built from a null pointer, so null is turned into nullopt first. A
    // passing step must therefore have no cause at all; an empty string would not match.
    EXPECT_EQ(s.cause, c.cause == nullptr ? std::nullopt : std::optional<std::string>(c.cause));
}

using K = Answer::Kind;
using R = Reading;
constexpr Outcome P = Outcome::pass, F = Outcome::fail, E = Outcome::error;

// clang-format off
const StepCase kSteps[] = {
    {"show_that_listed", "show-bssid", true, R::read, K::frame, 16, 0, "", P, nullptr},
    {"show_of_an_empty_table", "show-bssid", true, R::read, K::frame, 10, 1, "", F, "no-results"},
    {"band_check_that_failed_silently", "band-check", true, R::read, K::frame, 10, 1, "", F, "operation-failed"},
    {"result_byte_2", "show-bssid", true, R::read, K::frame, 10, 2, "", E, "bad-response"},
    {"result_byte_127", "scan", true, R::read, K::frame, 10, 127, "", E, "bad-response"},
    {"result_byte_255", "open", true, R::read, K::frame, 10, 255, "", E, "bad-response"},
    {"seq_num_not_the_requests", "show-bssid", true, R::mismatch, K::frame, 16, 0, "", E, "bad-response"},
    {"partial_record", "show-bssid", true, R::bad_data, K::frame, 17, 0, "", E, "bad-response"},
    {"at_length_not_its_texts", "at-run", true, R::bad_at_length, K::at, 40, -1, "", E, "bad-response"},
    {"no_entry", "at-run", true, R::no_entry, K::at, -1, -1, "", E, "no-entry"},
    {"no_operation", "frame-22", false, R::read, K::frame, 10, 0, "", E, "not-an-operation"},
    {"open_not_connected", "open", true, R::read, K::frame, 10, 0,
     "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n", F, "not-connected"},
    {"open_whose_daemon_never_answered", "open", true, R::read, K::frame, 10, 0,
     "wifi_connect_to_supplicant Success!\n", F, "daemon-not-answering"},
    {"open_that_came_up", "open", true, R::read, K::frame, 10, 0, kOpened, P, nullptr},
    {"scan_that_found_nothing", "scan", true, R::read, K::frame, 10, 0, "wifinum = 0 \n", F, "no-results"},
    {"scan_whose_capability_query_failed", "scan", true, R::read, K::frame, 10, 0,
     "wifi_command - get_cap_ch failed ret= -1\nwifinum = 2 \n", F, "capability-failed"},
    {"scan_whose_query_timed_out", "scan", true, R::read, K::frame, 10, 0,
     "'GET_CAPABILITY channels' command timed out.\nwifi_command - get_cap_ch failed ret= -2\n", F,
     "daemon-not-answering"},
    {"at_run_whose_band_check_failed", "at-run", true, R::read, K::at, 40, -1,
     "wifi type 5G check failed\n", F, "no-5ghz-ap"},
    {"at_run_that_returned_minus_one", "at-run", true, R::read, K::at, -1, -1, "", F, "operation-failed"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Steps, testing::ValuesIn(kSteps),
                         [](const testing::TestParamInfo<StepCase> &i) { return i.param.name; });

// Walks one run through three states of the capability: true, false and unknown. The value is
// optional, so comparing it with false fails if nothing was measured.
TEST(Measure, ACapabilityIsKnownOnlyFromAQueryThatWasAnswered) {
    std::vector<Step> steps = {step("open", P, kOpened), step("scan", P, kScanned)};
    EXPECT_EQ(measure(steps).wifi5g_capable, true);
    // The query is answered here too, only with flag 0, so the expected result is a measured false
    // and not nullopt.
    steps[1].output =
        "command get_cap_ch rsp = Mode[B] Channels: 1\nwifi5G_flag=0\n\nwifinum = 2 \n";
    EXPECT_EQ(measure(steps).wifi5g_capable, false);
    // A scan that found nothing still had its query answered.
    steps[1] = step("scan", F, std::string(kScanned) + "wifinum = 0 \n");
    EXPECT_EQ(measure(steps).wifi5g_capable, true);
    // The band check prints the flag too, as the library kept it: no answer.
    steps[1] = step("scan", F, "wifi_command - get_cap_ch failed ret= -1\n");
    // This step prints wifi5G_flag=0 although the scan's query failed. Taking the flag from any
    // output would give false; the expected result is nullopt.
    steps.push_back(step("band-check", P, "check wifi ap type:\nwifi5G_flag=0\n"));
    EXPECT_EQ(measure(steps).wifi5g_capable, std::nullopt);
}

// Goes through three sources in turn: a listing without frequencies, the same run with a band
// check added, and a listing with frequencies.
TEST(Measure, CountsComeFromListingsWithFrequenciesAndTheBandCheckOnly) {
    Step bssids = step("show-bssid-signal", P);
    // The fields are BSSID, signal, frequency and SSID; the empty braces leave the last two unset,
    // as this kind of listing does not give them.
    bssids.aps = {{"02:00:00:00:01:00", -20, {}, {}}, {"02:00:00:00:02:00", -27, {}, {}}};
    std::vector<Step> steps = {step("open", P, kOpened), step("scan", P, kScanned), bssids};
    Measurements m = measure(steps);
    EXPECT_EQ(m.access_points.size(), 2U);
    // Two access points are listed, but without a frequency neither can be put on a band. The
    // counts stay unset, since a 0 would claim that the band had been looked at.
    EXPECT_EQ(m.count_2g, std::nullopt);
    EXPECT_EQ(m.count_5g, std::nullopt);

    // The printed 2 and 3 differ from the two access points listed, so the expected counts can
    // only come from this line. The 5 GHz number is printed first, and a mix-up of the two would
    // show.
    steps.push_back(step("band-check", P, "check wifi ap type:\nwifi5g_num=2, wifi2g_num=3\n"));
    m = measure(steps);
    EXPECT_EQ(m.count_5g, 2);
    EXPECT_EQ(m.count_2g, 3);

    Step freqs = step("show-bssid-signal-freq", P);
    // 2412 MHz counts for 2.4 GHz and 5180 MHz for 5 GHz, which gives one on each band without a
    // band check.
    freqs.aps = {{"02:00:00:00:01:00", -20, 2412, {}}, {"02:00:00:00:02:00", -27, 5180, {}}};
    m = measure({step("open", P, kOpened), step("scan", P, kScanned), freqs});
    EXPECT_EQ(m.count_2g, 1);
    EXPECT_EQ(m.count_5g, 1);
}

// A dual-band or 2.4-GHz-only listing as show-all reads it.
Record listed(std::vector<AccessPoint> aps) {
    Record r;
    Step all = step("show-all", P);
    all.aps = std::move(aps);
    r.steps = {step("open", P, kOpened), step("scan", P, kScanned), all};
    // Has to follow the filling of r.steps, because measure() works from the steps alone. Tests
    // that change the steps later keep these measurements unless they call it again.
    r.measurements = measure(r.steps);
    // judge_run refuses a pass to a board without an identity, so one is set here to keep that
    // cause out of tests about other things.
    r.board.mac = "02:00:00:00:00:07";
    return r;
}

const std::vector<AccessPoint> kDualBand = {
    {"02:00:00:00:01:00", -20, 2412, "bench-24"},
    {"02:00:00:00:02:00", -27, 5180, "bench-5g"},
};
// Both frequencies are in the 2.4 GHz band, so the 2.4 GHz count is 2 and the 5 GHz count is a
// measured 0, not an unknown one.
const std::vector<AccessPoint> kTwoGhzOnly = {
    {"02:00:00:00:01:00", -20, 2412, "bench-24"},
    {"02:00:00:00:03:00", -48, 2437, "lab-2g"},
};

// The row keeps only a pointer to its access points, so air must point at something that lives as
// long as the table, such as the two constants above. measured is nullopt where the limit has no
// number to report, as for a reference that is not found on its band.
struct LimitCase {
    const char *name;
    const std::vector<AccessPoint> *air;
    Limits limits;
    Outcome outcome;
    std::optional<long> measured;
};

[[maybe_unused]] void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

class OneLimit : public testing::TestWithParam<LimitCase> {};

// Signal bounds are inclusive: with -20 measured, a minimum of -20 passes and -19 fails, and a
// maximum of -20 passes while -21 fails. A count that misses its minimum still reports what was
// measured, for example 0 for 5 GHz on a 2.4-GHz-only listing.
TEST_P(OneLimit, IsJudgedOnWhatWasMeasured) {
    const LimitCase &c = GetParam();
    Record r = listed(*c.air);
    const std::vector<LimitResult> out = evaluate_limits(c.limits, r);
    // Every row sets exactly one limit and so expects one result. The ASSERT ends the test before
    // out[0] could be read from an empty vector.
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(outcome_name(out[0].outcome), std::string(outcome_name(c.outcome)));
    EXPECT_EQ(out[0].measured, c.measured);
}

// Builds a reference named by SSID only: the second field, the BSSID, stays unset, and the last is
// the line in the limits file, which at_line() can replace.
ReferenceLimit ref(const char *ssid, const char *band, std::optional<int> min,
                   std::optional<int> max) {
    return {ssid, std::nullopt, band, min, max, 1};
}

Limits refs(ReferenceLimit r) {
    Limits l;
    l.references = {std::move(r)};
    return l;
}

// Like refs() and bands(), sets a single kind of limit and leaves the others at their defaults, so
// that a row tests one rule at a time.
Limits per_band(const char *band, int least) {
    Limits l;
    l.min_per_band = {{band, least}};
    return l;
}

Limits bands(const char *band) {
    Limits l;
    l.required_bands = {band};
    return l;
}

// clang-format off
const LimitCase kLimits[] = {
    {"reference_exactly_at_signal_min", &kDualBand, refs(ref("bench-24", "2.4", -20, std::nullopt)), P, -20},
    {"reference_just_below_signal_min", &kDualBand, refs(ref("bench-24", "2.4", -19, std::nullopt)), F, -20},
    {"reference_exactly_at_signal_max", &kDualBand, refs(ref("bench-24", "2.4", std::nullopt, -20)), P, -20},
    {"reference_just_above_signal_max", &kDualBand, refs(ref("bench-24", "2.4", std::nullopt, -21)), F, -20},
    {"reference_on_the_wrong_band", &kDualBand, refs(ref("bench-24", "5", std::nullopt, std::nullopt)), F, std::nullopt},
    {"five_ghz_count_on_a_two_ghz_only_board", &kTwoGhzOnly, per_band("5", 1), F, 0},
    {"two_ghz_count_on_a_two_ghz_only_board", &kTwoGhzOnly, per_band("2.4", 2), P, 2},
    {"five_ghz_band_on_a_two_ghz_only_board", &kTwoGhzOnly, bands("5"), F, std::nullopt},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, OneLimit, testing::ValuesIn(kLimits),
                         [](const testing::TestParamInfo<LimitCase> &i) { return i.param.name; });

// Tells "not measured" from "measured and too low": the listing has only a BSSID and a signal, so
// band, count and reference all lack what they need.
TEST(Limits, NoStepThatMeasuresThemIsAnErrorNotAFailure) {
    Limits l = bands("5");
    l.min_per_band = {{"2.4", 1}};
    l.references = {ref("bench-24", "2.4", -70, std::nullopt)};
    Record r;
    r.steps = {step("open", P, kOpened), step("scan", P, kScanned), step("show-bssid-signal", P)};
    r.steps[2].aps = {{"02:00:00:00:01:00", -20, {}, {}}};
    r.measurements = measure(r.steps);
    r.board.mac = "02:00:00:00:00:07";
    r.limits = evaluate_limits(l, r);
    // One required band, one count and one reference make three results.
    ASSERT_EQ(r.limits.size(), 3U);
    for (const LimitResult &one : r.limits) {
        EXPECT_EQ(one.outcome, Outcome::error) << one.name;
        EXPECT_EQ(one.cause, "limit-not-measured") << one.name;
    }
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::error);
    // Causes are not merged when they are equal: three limits leave three copies of the same text.
    EXPECT_EQ(r.causes, std::vector<std::string>(3, "limit-not-measured"));
}

// Checks the order of the causes: steps in run order, then limits. The measurements still come
// from listed(), taken before the steps were changed, so the 5 GHz count is a known 1 and the
// limit of 3 fails rather than being unmeasured.
TEST(Run, EveryFailedStepThenEveryFailedLimitInOrder) {
    Record r = listed(kDualBand);
    r.steps[1] = step("scan", F);
    r.steps[1].cause = "scan-refused";
    r.steps.push_back(step("band-check", F));
    r.steps.back().cause = "no-5ghz-ap";
    Limits l = per_band("5", 3);
    l.max_run_ms = 1;
    // Must be set before evaluate_limits, which compares it with max_run_ms: 5 is over 1 and gives
    // "limit-run-time".
    r.duration_ms = 5;
    r.limits = evaluate_limits(l, r);
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::fail);
    // The single cause is the first entry of the list.
    EXPECT_EQ(r.cause, "scan-refused");
    EXPECT_EQ(r.causes, (std::vector<std::string>{"scan-refused", "no-5ghz-ap", "limit-count",
                                                  "limit-run-time"}));
}

// An error followed by a failure stays an error, and the later failure is still listed among the
// causes.
TEST(Run, AnErrorStepFirstMakesTheRunAnError) {
    Record r = listed(kDualBand);
    Step bad = step("bad-command", E);
    bad.cause = "bad-command";
    r.steps.insert(r.steps.begin(), bad);
    r.steps.push_back(step("band-check", F));
    r.steps.back().cause = "no-5ghz-ap";
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::error);
    EXPECT_EQ(r.causes, (std::vector<std::string>{"bad-command", "no-5ghz-ap"}));
}

// A run in which every step passes but which does not amount to a test, for example an open
// without a scan or a scan without an open.
struct Untested {
    const char *name;
    std::vector<Step> steps;
};

[[maybe_unused]] void PrintTo(const Untested &c, std::ostream *os) {
    *os << c.name;
}

class NothingTested : public testing::TestWithParam<Untested> {};

TEST_P(NothingTested, IsAnErrorThoughEveryStepPassed) {
    Record r;
    r.steps = GetParam().steps;
    // With the board identified, "no-test" is the only cause left to expect, and the exact list
    // below can be checked.
    r.board.mac = "02:00:00:00:00:07";
    r.board.id = "b07";
    r.measurements = measure(r.steps);
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::error);
    EXPECT_EQ(r.cause, "no-test");
    EXPECT_EQ(r.causes, std::vector<std::string>{"no-test"});
}

// clang-format off
const Untested kUntested[] = {
    {"open_only", {step("open", P, kOpened)}},
    {"close_only", {step("close", P, "remove driver now\nfree connection\n")}},
    {"open_and_close", {step("open", P, kOpened), step("close", P)}},
    {"no_wlan0_whose_close_says_already_closed", {step("close", P, "wifi already closed\n")}},
    {"scan_without_open", {step("scan", P, kScanned), step("show-all", P)}},
    {"band_check_and_listing_without_a_scan", {step("open", P, kOpened), step("show-all", P), step("band-check", P)}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, NothingTested, testing::ValuesIn(kUntested),
                         [](const testing::TestParamInfo<Untested> &i) { return i.param.name; });

TEST(Run, APassNeedsAnIdentityOfTheBoard) {
    Record r = listed(kDualBand);
    // Wipes the MAC that listed() had set, so that only the host name remains.
    r.board = {};
    r.board.hostname = "bench"; // a host name names no board
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::error);
    EXPECT_EQ(r.cause, "no-board-identity");
    // The unary plus turns each lambda into a plain function pointer. The lambdas have different
    // types of their own, and a braced list in a for loop needs a single one.
    for (auto set : {+[](BoardIdentity &b) { b.id = "b07"; },
                     +[](BoardIdentity &b) { b.mac = "02:00:00:00:00:07"; },
                     +[](BoardIdentity &b) { b.machine_id = "0123456789abcdef0123456789abcdef"; },
                     +[](BoardIdentity &b) { b.serial = "8a3f"; }}) {
        // Clearing the board lets each of the four fields prove itself alone. The record is reused
        // and still carries the verdict of the previous round, so judge_run must also replace an
        // old outcome and empty the old causes.
        r.board = {};
        set(r.board);
        judge_run(r);
        EXPECT_EQ(r.outcome, Outcome::pass) << r.cause.value_or("");
        EXPECT_TRUE(r.causes.empty());
    }
}

// The one at-run step prints what an open and a scan print, and counts as a whole test without
// separate steps for them.
TEST(Run, TheWholeAtRunIsATest) {
    Record r;
    r.steps = {step("at-run", P, std::string(kOpened) + kScanned)};
    r.board.id = "b07";
    judge_run(r);
    EXPECT_EQ(r.outcome, Outcome::pass) << r.cause.value_or("");
}

// Limits together with the names of the steps planned; nothing has been run, so only what those
// steps could measure is in question.
struct Plan {
    const char *name;
    Limits limits;
    std::vector<std::string> steps;
    const char *refusal; // "FILE:LINE: ..." head, or null when it can measure them
};

[[maybe_unused]] void PrintTo(const Plan &c, std::ostream *os) {
    *os << c.name;
}

class Plans : public testing::TestWithParam<Plan> {};

TEST_P(Plans, ThatCannotMeasureTheirLimitsAreRefused) {
    const Plan &c = GetParam();
    const auto why = unmeasurable(c.limits, "l.toml", c.steps);
    if (c.refusal == nullptr) {
        EXPECT_EQ(why, std::nullopt);
    } else {
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(why);
        // rfind from position 0 can match only at the very start, so this is a test for a prefix;
        // the wording after the file and line is left open.
        EXPECT_EQ(why->rfind(c.refusal, 0), 0U) << *why;
    }
}

// Works on its own copy and gives every limit the same line, so a row can expect "l.toml:4: "
// whichever kind of limit is refused.
Limits at_line(Limits l, size_t line) {
    l.required_line = line;
    l.min_per_band_line = line;
    for (ReferenceLimit &r : l.references) {
        r.line = line;
    }
    return l;
}

// The listing here has no frequencies, but the band check supplies the counts. That is enough for
// band and count limits and not for a reference, which needs its own access point placed on a
// band.
const std::vector<std::string> kFive = {"open", "scan", "show-bssid-signal", "band-check", "close"};
// This listing has frequencies but no SSIDs: a reference by BSSID can be measured, one by SSID is
// refused.
const std::vector<std::string> kSix = {"open", "scan", "show-bssid-signal-freq", "band-check",
                                       "close"};
// Neither frequencies nor a band check, so nothing here can tell the bands apart.
const std::vector<std::string> kNoCount = {"open", "scan", "show-bssid-signal", "close"};

// clang-format off
const Plan kPlans[] = {
    {"bands_by_the_band_check", at_line(bands("5"), 2), kFive, nullptr},
    {"bands_without_a_count", at_line(bands("5"), 2), kNoCount, "l.toml:2: "},
    {"count_by_the_band_check", at_line(per_band("5", 1), 4), kFive, nullptr},
    {"count_without_a_count", at_line(per_band("5", 1), 4), kNoCount, "l.toml:4: "},
    {"ssid_reference_under_type_6", at_line(refs(ref("bench-24", "2.4", -70, std::nullopt)), 3), kSix, "l.toml:3: "},
    {"ssid_reference_under_type_5", at_line(refs(ref("bench-24", "2.4", -70, std::nullopt)), 3), kFive, "l.toml:3: "},
    {"ssid_reference_under_type_8", at_line(refs(ref("bench-24", "2.4", -70, std::nullopt)), 3), {"open", "scan", "show-all"}, nullptr},
    {"ssid_reference_under_at", at_line(refs(ref("bench-24", "2.4", -70, std::nullopt)), 3), {"at-run"}, nullptr},
    {"bssid_reference_under_type_6", at_line(refs({std::nullopt, "02:00:00:00:01:00", "2.4", -70, std::nullopt, 3}), 3), kSix, nullptr},
    {"bssid_reference_under_type_5", at_line(refs({std::nullopt, "02:00:00:00:01:00", "2.4", -70, std::nullopt, 3}), 3), kFive, "l.toml:3: "},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Plans, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<Plan> &i) { return i.param.name; });

} // namespace
