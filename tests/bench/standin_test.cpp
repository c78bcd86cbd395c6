// The daemon stand-in on the board, driven through a plain datagram client of
// the test's own (not the library), and checked against the answers the real
// daemon gives.
#include "tests/bench/daemon_client.h"

#include <algorithm>

namespace {

using namespace daemon_client;
using daemon_client::PrintTo; // found by argument lookup: cases print as their names
using nlohmann::json;
// ---------------------------------------------------------------------------
// What the scenario makes of commands, one client, in order. No reply:
// nullopt. What the real daemon answers too is in daemon_test.

struct Exchange {
    // Sent as one datagram; the same client sends every exchange of a case, so later replies can
    // depend on earlier commands.
    std::string command;
    std::optional<std::string> reply;
};

struct CommandCase {
    const char *name;
    // The scenario handed to the daemon. A braced list made only of pairs that start with a string
    // becomes a JSON object, and other lists become arrays. An empty json::object() leaves each
    // setting at its default.
    json scenario;
    std::vector<Exchange> exchanges;
};

// Two access points at 2.4 GHz and two at 5 GHz, tab-separated and newline-ended after the header.
// The default air and the bundled dual_band scenario are both held to this exact text, so a change
// here must suit both.
const std::string kDualBandResults =
    kHeader + "02:00:00:00:01:00\t2412\t-20\t[WPA2-PSK-CCMP][ESS]\tbench-24\n" +
    "02:00:00:00:02:00\t5180\t-27\t[ESS]\tbench-5g\n" +
    "02:00:00:00:03:00\t2437\t-48\t[WPA2-PSK-CCMP][WPS][ESS]\tlab-2g\n" +
    "02:00:00:00:04:00\t5745\t-61\t[WPA2-PSK-CCMP][ESS]\tlab-5g\n";
const std::string kModeG = "Mode[G] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
const std::string kModeA = "Mode[A] Channels: 36 40 44 48 149 153 157 161 165\n";
const std::string kModeB = "Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";

// In the scan cases a results delay of 60000 ms outlasts the exchanges, so the first accepted scan
// is still running when the second SCAN arrives. The concat case builds "a", three times "bc", no
// "x" and a newline, which gives "abcbcbc\n". The hex case needs the explicit length 6, since its
// third byte is zero and would otherwise end the string. DETACH after ATTACH shows whether the
// client really was attached: OK if so, FAIL if not.
const CommandCase kCommandCases[] = {
    {"CapabilityDualBand",
     {{"capability", "dual_band"}},
     {{"GET_CAPABILITY channels", kModeG + kModeA + kModeB}}},
    {"Capability24GHz", {{"capability", "2.4ghz"}}, {{"GET_CAPABILITY channels", kModeG + kModeB}}},
    {"CapabilityFail", {{"capability", "fail"}}, {{"GET_CAPABILITY channels", "FAIL\n"}}},
    {"ScanResultsOfTheDefaultAir", json::object(), {{"SCAN_RESULTS", kDualBandResults}}},
    {"ScanResultsKeepAnEmptyFlagsField",
     {{"access_points",
       {{{"bssid", "0a:1b:2c:3d:4e:5f"},
         {"frequency", 5745},
         {"signal", -88},
         {"flags", ""},
         {"ssid", "lab"}}}}},
     {{"SCAN_RESULTS", kHeader + "0a:1b:2c:3d:4e:5f\t5745\t-88\t\tlab\n"}}},
    {"ScanOutcomesFollowTheListAndTheLastRepeats",
     {{"scan", {"fail", "fail-busy", "fail"}}, {"results_delay_ms", 60000}},
     {{"SCAN", "FAIL\n"}, {"SCAN", "FAIL-BUSY\n"}, {"SCAN", "FAIL\n"}, {"SCAN", "FAIL\n"}}},
    {"ScanWhileOneRunsIsBusy",
     {{"scan", "ok"}, {"results_delay_ms", 60000}},
     {{"SCAN", "OK\n"}, {"SCAN", "FAIL-BUSY\n"}}},
    {"RawRepliesOnePerCallLastRepeats",
     {{"replies", {{"PING", {"one\n", "two\n"}}}}},
     {{"PING", "one\n"}, {"PING", "two\n"}, {"PING", "two\n"}, {"FOO", "UNKNOWN COMMAND\n"}}},
    {"RawReplyBuiltFromRepeatAndConcat",
     {{"replies",
       {{"SCAN_RESULTS",
         {{"concat",
           {"a", {{"repeat", "bc"}, {"times", 3}}, {{"repeat", "x"}, {"times", 0}}, "\n"}}}}}}},
     {{"SCAN_RESULTS", "abcbcbc\n"}}},
    {"RawReplyCarriesBytesThatAreNotUtf8",
     {{"replies", {{"SCAN_RESULTS", {{"concat", {"a", {{"hex", "ff00C328"}}, "\n"}}}}}}},
     {{"SCAN_RESULTS", std::string("a\xff\x00\xc3\x28\n", 6)}}},
    {"RefusedAttachDoesNotAttach",
     {{"replies", {{"ATTACH", "FAIL\n"}}}},
     {{"ATTACH", "FAIL\n"}, {"DETACH", "FAIL\n"}}},
    {"NoReplyButTheNextCommandIsAnswered",
     {{"no_reply", {"PING"}}},
     {{"PING", std::nullopt}, {"FOO", "UNKNOWN COMMAND\n"}}},
    {"NoReplyStillAttaches",
     {{"no_reply", {"ATTACH"}}},
     {{"ATTACH", std::nullopt}, {"DETACH", "OK\n"}}},
};

class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, AreAnsweredAsTheScenarioSays) {
    // A result of zero or less means there is no daemon to talk to, so the case ends here instead
    // of failing on each command.
    ASSERT_GT(start_with(GetParam().scenario), 0);
    Client client;
    for (const Exchange &exchange : GetParam().exchanges) {
        // Only the first 40 bytes go into the trace, which keeps a failure message readable if a
        // command is long.
        SCOPED_TRACE("command \"" + exchange.command.substr(0, 40) + "\"");
        client.send(exchange.command);
        // Long enough for any reply due at once; a missing one shows as nothing queued.
        std::optional<std::string> reply = client.receive(exchange.reply ? 3000 : 300);
        // Both sides are optionals, so a case that expects silence passes only when nothing
        // arrived within 300 ms, and an unexpected reply is shown with its text.
        EXPECT_EQ(exchange.reply, reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Standin, Commands, testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The real daemon's buffer holds 4096 bytes with the terminator: whole lines up
// to 4095 bytes, and nothing after the first line that does not fit.
std::string result_line(int n, size_t length) {
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char bssid[18];
    // The low 16 bits of n fill the last two bytes, so 62 ends in 00:3e and lines with different
    // small n have different addresses.
    snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    const std::string head = std::string(bssid) + "\t2412\t-40\t[ESS]\t";
    return head + std::string(length - head.size() - 1, 's') + "\n";
}

// Turns a line of result_line back into the scenario entry that should produce it, so the input
// and the expected text come from one source. The line must end in a newline, which is cut off,
// and hold five tab-separated fields; frequency and signal become numbers, as scenarios have them.
json access_point_of(const std::string &line) {
    std::vector<std::string> f = split(line.substr(0, line.size() - 1), '\t');
    return {{"bssid", f[0]},
            {"frequency", std::stoi(f[1])},
            {"signal", std::stoi(f[2])},
            {"flags", f[3]},
            {"ssid", f[4]}};
}

TEST(ScanResults, AreCutBeforeTheFirstLineThatDoesNotFit4095Bytes) {
    // The header and 62 lines of 64 bytes fill 4016 bytes; then a line that
    // ends at byte 4095 or at byte 4096, and a short line that would still fit.
    for (size_t boundary : {79u, 80u}) {
        SCOPED_TRACE("boundary line of " + std::to_string(boundary) + " bytes");
        std::vector<std::string> lines;
        for (int i = 0; i < 62; ++i)
            lines.push_back(result_line(i, 64));
        lines.push_back(result_line(62, boundary));
        // After the 80-byte line is refused, 4016 + 40 = 4056 bytes would still fit. Its absence
        // from the reply therefore shows that the list is cut at the first misfit, not merely
        // thinned of lines that are too long.
        lines.push_back(result_line(63, 40));
        json aps = json::array();
        for (const std::string &line : lines)
            aps.push_back(access_point_of(line));
        pid_t pid = start_with({{"access_points", aps}});
        ASSERT_GT(pid, 0);

        std::string expected = kHeader;
        // With 79 the boundary line itself is the 63rd and last to appear; with 80 the reply ends
        // after the 62 equal lines.
        for (size_t i = 0; i < (boundary == 79 ? 63u : 62u); ++i)
            expected += lines[i];
        {
            // The inner scope closes the client before the daemon is stopped.
            Client client;
            const std::string reply = client.request("SCAN_RESULTS");
            EXPECT_EQ(expected, reply);
            EXPECT_EQ(boundary == 79 ? 4095u : 4016u, reply.size());
        }
        // Each round needs its own scenario, so this daemon must be gone before the next one
        // starts.
        kill(pid, SIGTERM);
        ASSERT_NE(-1, wait_exit(pid, board::kPatience));
    }
}

// ---------------------------------------------------------------------------
// Scan events: to every attached client and no other, in order.

struct ScanCase {
    const char *name;
    // The test adds results_delay_ms to this before it starts the daemon, so a value given here
    // would be overwritten.
    json scenario;
    int scans; // "SCAN" commands sent one after the other
    // What the commanding client gets, one reply for each SCAN.
    std::vector<std::string> replies;
    // What each attached client gets, in order of arrival; empty means that nothing may arrive.
    std::vector<std::string> events;
};

// The number after the event name counts from 0 in the order of the default access points, the
// same order as in kDualBandResults.
const std::vector<std::string> kBssAdded = {
    "<3>CTRL-EVENT-BSS-ADDED 0 02:00:00:00:01:00", "<3>CTRL-EVENT-BSS-ADDED 1 02:00:00:00:02:00",
    "<3>CTRL-EVENT-BSS-ADDED 2 02:00:00:00:03:00", "<3>CTRL-EVENT-BSS-ADDED 3 02:00:00:00:04:00"};

// Takes the first list by value and appends to that copy, so calls can be nested and the shared
// constants stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// In the scripted case the event with its own delay of 100 ms overtakes the one listed before it,
// which has no delay and comes just before the results. A scenario's "fail-busy" outcome still
// ends in a results event, whereas a raw FAIL-BUSY reply brings none. A raw OK reply starts a scan
// even where the scenario's outcome is "fail".
const ScanCase kScanCases[] = {
    {"AcceptedScanAnnouncesNewAccessPoints",
     json::object(),
     1,
     {"OK\n"},
     concat(concat({kStarted}, kBssAdded), {kResults})},
    {"ScriptedEventsKeepTheirOrderAndTimes",
     {{"events_before_results",
       {"<3>CTRL-EVENT-BSS-ADDED 7 0a:1b:2c:3d:4e:5f",
        {{"text", "<3>CTRL-EVENT-EARLY"}, {"delay_ms", 100}}}}},
     1,
     {"OK\n"},
     {kStarted, "<3>CTRL-EVENT-EARLY", "<3>CTRL-EVENT-BSS-ADDED 7 0a:1b:2c:3d:4e:5f", kResults}},
    {"SecondScanWhileRunningIsBusyAndAddsNothing",
     json::object(),
     2,
     {"OK\n", "FAIL-BUSY\n"},
     concat(concat({kStarted}, kBssAdded), {kResults})},
    {"BusyScanEndsWithTheResultsEventOnly",
     {{"scan", "fail-busy"}},
     1,
     {"FAIL-BUSY\n"},
     {kResults}},
    {"FailedScanSendsNothing", {{"scan", "fail"}}, 1, {"FAIL\n"}, {}},
    {"CancelledScanIsAcceptedAndSendsNothing", {{"scan", "cancelled"}}, 1, {"OK\n"}, {}},
    {"ResultsEventCanBeLeftOut",
     {{"results_event", false}, {"events_before_results", json::array()}},
     1,
     {"OK\n"},
     {kStarted}},
    {"RawScanReplyStillScans",
     {{"replies", {{"SCAN", "OK\n"}}}, {"scan", "fail"}, {"events_before_results", json::array()}},
     1,
     {"OK\n"},
     {kStarted, kResults}},
    {"RawFailReplyStartsNoScan", {{"replies", {{"SCAN", "FAIL-BUSY\n"}}}}, 1, {"FAIL-BUSY\n"}, {}},
};

class ScanEvents : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanEvents, ReachEveryAttachedClientInOrder) {
    // Long enough for a second SCAN to arrive while the first still runs, and for the 100 ms event
    // to fall clearly before the results.
    const int delay_ms = 400;
    json scenario = GetParam().scenario;
    scenario["results_delay_ms"] = delay_ms;
    ASSERT_GT(start_with(scenario), 0);
    // The commander never attaches, so it must see replies alone. The detached client attaches
    // first and then leaves, which tests that DETACH really ends the delivery and not just that
    // strangers get nothing.
    Client first, second, commander, detached;
    for (const Client *client : {&first, &second, &detached})
        ASSERT_EQ("OK\n", client->request("ATTACH"));
    ASSERT_EQ("OK\n", detached.request("DETACH"));

    // Taken before the first SCAN goes out, so the time measured to an event includes the daemon's
    // whole delay and the lower bounds below are fair.
    const double sent = board::now();
    // Sent without waiting for replies, so that a second command falls into the running scan.
    for (int i = 0; i < GetParam().scans; ++i)
        commander.send("SCAN");
    // The window is 1.4 s, a second past the results, so that surplus or misdirected messages have
    // time to show up. The indexes of `received` follow the order of this list: 0 and 1 are
    // attached, 2 commands, 3 is detached.
    auto received = collect({&first, &second, &commander, &detached}, delay_ms / 1000.0 + 1.0);

    EXPECT_EQ(GetParam().replies, texts(received[2])) << "the commander is not attached";
    EXPECT_EQ(std::vector<std::string>{}, texts(received[3])) << "detached client";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first attached client" : "second attached client");
        EXPECT_EQ(GetParam().events, texts(received[i]));
        for (const Datagram &event : received[i]) {
            if (event.text == kResults) {
                EXPECT_GE(event.time - sent, delay_ms / 1000.0) << "results came early";
            }
            // 0.1 s is the delay_ms of 100 that the scripted case gives this event.
            if (event.text == "<3>CTRL-EVENT-EARLY") {
                EXPECT_GE(event.time - sent, 0.1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Standin, ScanEvents, testing::ValuesIn(kScanCases),
                         [](const auto &info) { return std::string(info.param.name); });

// While an attached client (connected, like the library's) does not read,
// messages wait for every attached client, the newest 2000 each; once it
// reads again, all of them get theirs, in order.
TEST(ClientThatStopsReading, EveryAttachedClientKeepsItsNewest2000) {
    ASSERT_GT(board::start_daemon(), 0);
    Client stuck(true, true), reader(true, true), commander(true, true);
    for (const Client *client : {&stuck, &reader}) {
        ASSERT_EQ("OK\n", client->request("ATTACH"));
        // The messages counted below carry the priority <2>, so both clients ask for that level;
        // the usual level of a control interface monitor would hold them back.
        ASSERT_EQ("OK\n", client->request("LEVEL 2"));
    }
    // Every unknown command "N i" makes the daemon push one message that quotes it. The number
    // after this prefix tells which command it came from, and std::stoi stops at whatever follows
    // the digits.
    const std::string prefix = "<2>Control interface command 'N ";
    // 600 more than the 2000 that are kept, so that a client that does not read can lose messages.
    const int commands = 2600;
    std::vector<int> got[2];
    // Reads until nothing arrives within the timeout and stores the numbers under the client's
    // index. A failed assertion inside leaves only this lambda, not the test.
    auto take = [&](int i, const Client &client, int timeout_ms) {
        while (std::optional<std::string> message = client.receive(timeout_ms)) {
            ASSERT_EQ(0u, message->find(prefix)) << *message;
            got[i].push_back(std::stoi(message->substr(prefix.size())));
        }
    };
    for (int i = 0; i < commands; ++i) {
        // Waiting for each reply keeps the commands in step with the daemon, and the commander's
        // own socket never fills up.
        ASSERT_EQ("UNKNOWN COMMAND\n", commander.request("N " + std::to_string(i)));
        // With a timeout of 0 this takes what is already there and does not wait, so the second
        // client counts as one that keeps reading.
        take(1, reader, 0);
    }
    // The stuck client has to be read first: until it reads, messages for the other client are
    // held back too.
    take(0, stuck, 1000);
    take(1, reader, 1000);
    size_t dropped = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "the client that stopped reading" : "a client that read");
        // More than 2000 may arrive, as some were delivered before the queue began to fill. The
        // check must also come before the iterator arithmetic below, which needs 2000 elements.
        ASSERT_GE(got[i].size(), 2000u);
        EXPECT_TRUE(std::is_sorted(got[i].begin(), got[i].end()));
        // The oldest of the last 2000 must be number 2600 - 2000 = 600, and the newest 2599.
        EXPECT_EQ(std::vector<int>(got[i].end() - 2000, got[i].end()).front(), commands - 2000);
        EXPECT_EQ(commands - 1, got[i].back());
        dropped += static_cast<size_t>(commands) - got[i].size();
    }
    // Each message that a client missed must have its own "dropped" record. A client that got 2100
    // of the 2600, for example, accounts for 500 of them.
    EXPECT_EQ(dropped, events_named("dropped").size());
}

// ---------------------------------------------------------------------------
// Late replies and messages pushed before a reply.

TEST(LateReply, LeavesLateAndOtherClientsAreAnsweredMeanwhile) {
    // Only PING is held back, by a second; FOO has no delay and is due at once.
    ASSERT_GT(start_with({{"reply_delay_ms", {{"PING", 1000}}}}), 0);
    Client late, other;
    const double sent = board::now();
    late.send("PING");
    other.send("FOO");
    auto received = collect({&late, &other}, 2.0);
    // Asserted rather than expected, because the times below are read from the first element of
    // each list.
    ASSERT_EQ(std::vector<std::string>{"PONG\n"}, texts(received[0]));
    ASSERT_EQ(std::vector<std::string>{"UNKNOWN COMMAND\n"}, texts(received[1]));
    EXPECT_GE(received[0][0].time - sent, 1.0);
    // Sent second but answered first: a waiting reply must not hold up the daemon.
    EXPECT_LT(received[1][0].time, received[0][0].time);
}

TEST(PushedMessages, GoToTheCommandingClientJustBeforeItsReply) {
    // The delay of 300 ms tells pushing just before the reply from pushing as soon as the command
    // arrives.
    ASSERT_GT(start_with({{"push_before_reply", {{"PING", {"<3>ONE", "<3>TWO"}}}},
                          {"reply_delay_ms", {{"PING", 300}}}}),
              0);
    Client commander, attached;
    ASSERT_EQ("OK\n", attached.request("ATTACH"));
    const double sent = board::now();
    commander.send("PING");
    auto received = collect({&commander, &attached}, 1.0);
    EXPECT_EQ((std::vector<std::string>{"<3>ONE", "<3>TWO", "PONG\n"}), texts(received[0]));
    // Keeps the index below within range when nothing came.
    ASSERT_FALSE(received[0].empty());
    EXPECT_GE(received[0][0].time - sent, 0.3) << "pushed before the reply's time";
    EXPECT_EQ(std::vector<std::string>{}, texts(received[1])) << "another client got them";
}

// ---------------------------------------------------------------------------
// Bundled scenarios, by name as the board finds them.

struct Answers {
    std::string capability, results, scan;
};

// The members of a braced list are evaluated from left to right, so the commands go out in this
// order. SCAN comes last, after the results have been read.
Answers ask(const Client &client) {
    return {client.request("GET_CAPABILITY channels"), client.request("SCAN_RESULTS"),
            client.request("SCAN")};
}

// Checks the header and returns the fields of every line after it. Since the function returns a
// value, it cannot use the ASSERT macros, which is why an empty reply is handled by hand and
// yields no rows.
std::vector<std::vector<std::string>> fields_of(const std::string &results) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> lines = lines_of(results);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(kHeader, lines.empty() ? "" : lines[0] + "\n");
    for (size_t i = 1; i < lines.size(); ++i)
        rows.push_back(split(lines[i], '\t'));
    return rows;
}

// Demands exactly the given bands: a band that is seen but not wanted fails just as a missing one
// does. A frequency of 2412 counts as the first band and 5180 as the second.
void expect_bands(const std::string &results, bool band_24, bool band_5) {
    bool seen_24 = false, seen_5 = false;
    for (const auto &row : fields_of(results)) {
        // The row must be complete before its second field is read as a number.
        ASSERT_EQ(5u, row.size());
        int frequency = std::stoi(row[1]);
        seen_24 |= frequency >= 2400 && frequency < 2500;
        seen_5 |= frequency >= 4900 && frequency < 5900;
    }
    EXPECT_EQ(band_24, seen_24);
    EXPECT_EQ(band_5, seen_5);
}

struct BundledCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const Answers &);
};

// Each name is both the scenario to load and the suffix of the test's name. The checks look only
// at what marks the scenario out, so empty_air, for instance, must still offer the 5 GHz channels
// although it lists no access point.
const BundledCase kBundledCases[] = {
    {"dual_band",
     [](const Answers &a) {
         EXPECT_EQ(kModeG + kModeA + kModeB, a.capability);
         EXPECT_EQ(kDualBandResults, a.results);
         EXPECT_EQ("OK\n", a.scan);
     }},
    {"2ghz_only",
     [](const Answers &a) {
         EXPECT_EQ(kModeG + kModeB, a.capability);
         expect_bands(a.results, true, false);
     }},
    {"empty_air",
     [](const Answers &a) {
         EXPECT_NE(std::string::npos, a.capability.find("Mode[A]"));
         EXPECT_EQ(kHeader, a.results);
     }},
    {"busy_radio", [](const Answers &a) { EXPECT_EQ("FAIL-BUSY\n", a.scan); }},
    {"wired",
     [](const Answers &a) {
         EXPECT_EQ("", a.capability);
         EXPECT_EQ(kHeader, a.results);
         EXPECT_EQ("OK\n", a.scan);
     }},
    {"25_aps",
     [](const Answers &a) {
         EXPECT_EQ(25u, fields_of(a.results).size());
         expect_bands(a.results, true, true);
     }},
    {"hostile_replies",
     [](const Answers &a) {
         EXPECT_EQ(5000u, a.capability.size());
         EXPECT_EQ(0u, a.capability.find(kModeG + kModeA));
         EXPECT_NE(std::string::npos, a.results.find("\n\n")) << "a blank line";
         // Each flag is set once any row has the property, so the scenario must keep at least one
         // row of each kind; one row may serve for several.
         bool long_line = false, ssid_40 = false, no_flags = false, short_line = false;
         for (const auto &row : fields_of(a.results)) {
             // The line's length without its newline: one tab between neighbouring fields, then
             // the fields themselves. Five fields therefore start from 4.
             size_t length = row.size() - 1;
             for (const std::string &field : row)
                 length += field.size();
             long_line |= length == 300;
             // An ssid can have at most 32 bytes in the standard, so 40 is more than a real
             // network could send.
             ssid_40 |= row.size() == 5 && row[4].size() == 40;
             no_flags |= row.size() == 5 && row[3].empty();
             short_line |= row.size() == 3;
         }
         EXPECT_TRUE(long_line);
         EXPECT_TRUE(ssid_40);
         EXPECT_TRUE(no_flags);
         EXPECT_TRUE(short_line);
     }},
};

class Bundled : public testing::TestWithParam<BundledCase> {};

TEST_P(Bundled, ScenarioAnswersAsDocumented) {
    // Has to come before the start, since the daemon picks up its scenario when it starts.
    board::use_scenario(std::string(GetParam().name));
    ASSERT_GT(board::start_daemon(), 0);
    Client client;
    GetParam().check(ask(client));
}

INSTANTIATE_TEST_SUITE_P(Standin, Bundled, testing::ValuesIn(kBundledCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A daemon that takes every command the library sends and answers none.
TEST(NeverAnswers, TakesEveryCommandAndAnswersNone) {
    board::use_scenario(std::string("never_answers"));
    ASSERT_GT(board::start_daemon(), 0);
    Client client;
    for (const char *command :
         {"ATTACH", "GET_CAPABILITY channels", "SCAN", "SCAN_RESULTS", "PING", "DETACH"}) {
        client.send(command);
        // Waiting after each command ties an unexpected reply to the command that caused it.
        EXPECT_EQ(client.receive(300), std::nullopt) << command;
    }
    // Taken all the same: the log shows each.
    EXPECT_EQ(board::daemon_commands().size(), 6U);
}

// Without any scenario the program's own answers are those of dual_band.
TEST(BuiltInScenario, EqualsTheBundledDualBand) {
    board::use_scenario(std::string("dual_band"));
    pid_t pid = board::start_daemon();
    ASSERT_GT(pid, 0);
    Answers bundled;
    {
        Client client;
        bundled = ask(client);
    }
    kill(pid, SIGTERM);
    ASSERT_NE(-1, wait_exit(pid, board::kPatience));

    // Copied into a string, because the pointer from getenv need not stay valid once the variable
    // is removed.
    const std::string scenarios = getenv("BOARD_SCENARIOS");
    // With both variables gone the daemon has no scenario to load and falls back on its own.
    unsetenv("WPA_STANDIN_SCENARIO");
    unsetenv("BOARD_SCENARIOS");
    pid = board::start_daemon();
    // Put back before the assertion below, which could leave the test early and pass the changed
    // environment on.
    setenv("BOARD_SCENARIOS", scenarios.c_str(), 1);
    ASSERT_GT(pid, 0);
    Client client;
    Answers built_in = ask(client);
    EXPECT_EQ(bundled.capability, built_in.capability);
    EXPECT_EQ(bundled.results, built_in.results);
    EXPECT_EQ(bundled.scan, built_in.scan);
    // Two daemons were started here, so the last start record is the one that counts. It confirms
    // that the equal answers did not come from the bundled file after all.
    EXPECT_EQ("built-in", events_named("start").back().record.value("scenario", ""));
}

// ---------------------------------------------------------------------------
// Scenarios that cannot be used stop the daemon before it makes its socket.

struct BadScenarioCase {
    const char *name;
    std::optional<std::string> file; // written to a file; nullopt: `reference` as it is
    std::string reference;
    std::string message; // part of what stderr says
};

// The expected text points at the exact fault: scan[1] is "later", the second element counted from
// 0. The two hex cases differ in kind: "abc" has valid digits but an odd number of them, while
// "zz" has an even length but no valid digit.
const BadScenarioCase kBadScenarios[] = {
    {"NotJson", "{\"scan\": ", "", "not JSON"},
    {"UnknownKey", R"({"scna": "ok"})", "", "unknown key \"scna\""},
    {"WrongType", R"({"results_delay_ms": "300"})", "", "results_delay_ms"},
    {"UnknownCapability", R"({"capability": "5ghz"})", "", "capability"},
    {"UnknownScanOutcome", R"({"scan": ["ok", "later"]})", "", "scan[1]"},
    {"RepeatWithoutTimes", R"({"replies": {"PING": {"repeat": "x"}}})", "", "times"},
    {"HexOfAnOddLength", R"({"replies": {"PING": {"hex": "abc"}}})", "", "hexadecimal"},
    {"HexWithANonDigit", R"({"replies": {"PING": {"hex": "zz"}}})", "", "hexadecimal"},
    {"MissingFile", std::nullopt, "/tmp/no-such-scenario.json", "cannot read"},
    {"UnknownBundledName", std::nullopt, "no_such_scenario", "no_such_scenario.json"},
};

class BadScenario : public testing::TestWithParam<BadScenarioCase> {};

TEST_P(BadScenario, StopsTheDaemonWithAMessage) {
    std::string reference = GetParam().reference;
    if (GetParam().file) {
        reference = "/tmp/bad-scenario.json";
        // Opening for writing empties the file, so nothing of the previous case's text remains.
        FILE *f = fopen(reference.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(GetParam().file->c_str(), f);
        fclose(f);
    }
    board::use_scenario(reference);
    Finished run = run_to_exit(with_command_line("wpa_supplicant"));
    // The exit code means something only after a normal exit, so a daemon killed by a signal is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(1, WEXITSTATUS(run.status));
    EXPECT_NE(std::string::npos, run.err.find(GetParam().message)) << run.err;
    // The control directory must not appear, which shows that the scenario is checked before the
    // socket is made.
    EXPECT_FALSE(exists(kCtrlDir));
}

INSTANTIATE_TEST_SUITE_P(Standin, BadScenario, testing::ValuesIn(kBadScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Command line, socket and exit.

TEST(CommandLine, RecordsWhetherTheInterfaceWasUp) {
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "up" : "down");
        ASSERT_EQ(0, system(up ? "ifconfig wlan0 up" : "ifconfig wlan0 down"));
        // Makes sure the command took effect, as the record below would otherwise be compared with
        // the wrong state.
        ASSERT_EQ(up, board::wlan0_is_up());
        pid_t pid = board::start_daemon();
        ASSERT_GT(pid, 0);
        // The fallback is the opposite of the expected value, so a record without the field fails
        // in both rounds.
        EXPECT_EQ(up, events_named("start").back().record.value("wlan0_up", !up));
        kill(pid, SIGTERM);
        EXPECT_NE(-1, wait_exit(pid, board::kPatience));
    }
}

TEST(ControlSocket, PathThatDoesNotFitIsRefused) {
    // The directory has 105 characters and would fit alone. With "/wlan0" the socket's path grows
    // to 111, more than the 108 bytes that Linux has for a socket address.
    const std::string dir = "/tmp/" + std::string(100, 'd');
    Finished run = run_to_exit({"wpa_supplicant", "-iwlan0", "-C", dir});
    ASSERT_TRUE(WIFEXITED(run.status));
    // An exit code of -1 as the parent sees it, since only the low eight bits are passed on.
    EXPECT_EQ(255, WEXITSTATUS(run.status));
    EXPECT_NE(std::string::npos, run.err.find("too long")) << run.err;
    EXPECT_FALSE(exists(dir));
}

// ---------------------------------------------------------------------------
// The daemon log.

TEST(DaemonLog, RecordsEveryCommandWithItsClientInOrder) {
    const double before = board::now();
    pid_t pid = board::start_daemon();
    ASSERT_GT(pid, 0);
    // The third client has no address of its own, so the daemon has nowhere to send a reply.
    Client first, second, unnamed(false);
    ASSERT_EQ("PONG\n", first.request("PING"));
    // Leaves a gap of 20 ms after the first command, so that the last check can tell running
    // timestamps from one fixed time.
    usleep(20000);
    ASSERT_EQ("OK\n", second.request("ATTACH"));
    unnamed.send("PING"); // cannot be answered
    ASSERT_EQ("UNKNOWN COMMAND\n", first.request("\xff\xfe not text"));
    ASSERT_EQ("UNKNOWN COMMAND\n", first.request("LAST"));

    std::vector<board::DaemonEvent> events = board::daemon_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("start", events[0].event);
    // The arguments as the kernel has them, and joined by blanks.
    std::vector<std::string> argv =
        split(read_text("/proc/" + std::to_string(pid) + "/cmdline"), '\0');
    // Every argument in cmdline ends with a zero byte, so splitting leaves an empty string after
    // the last one.
    argv.pop_back();
    EXPECT_EQ(json(argv), events[0].record["argv"]);
    std::string joined;
    for (const std::string &arg : argv)
        joined += (joined.empty() ? "" : " ") + arg;
    EXPECT_EQ(joined, events[0].text);
    EXPECT_EQ(pid, events[0].record.value("pid", -1));
    EXPECT_GE(events[0].time, before);

    struct Seen {
        std::string command, client;
        bool replied;
    };
    std::vector<Seen> seen;
    // Record 0 is the start, so commands are looked for from 1 on; starting there also gives each
    // record a predecessor to compare times with.
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_GE(events[i].time, events[i - 1].time) << "record " << i;
        if (events[i].event == "command")
            seen.push_back({events[i].text, events[i].record.value("client", "?"), false});
        // A reply belongs to the latest command before it. That holds here because each named
        // client waits for its answer before the next command is sent.
        if (events[i].event == "reply" && !seen.empty()) {
            EXPECT_EQ(seen.back().client, events[i].record.value("client", "?"));
            seen.back().replied = true;
        }
    }
    // Guards the indexes below and counts the unanswered command too: it must be logged like the
    // other four.
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("PING", seen[0].command);
    EXPECT_EQ(first.path(), seen[0].client);
    EXPECT_EQ("ATTACH", seen[1].command);
    EXPECT_EQ(second.path(), seen[1].client);
    EXPECT_EQ("PING", seen[2].command);
    EXPECT_EQ("", seen[2].client);
    EXPECT_FALSE(seen[2].replied) << "a reply to a sender without a name";
    // These three bytes are the UTF-8 form of U+FFFD, the replacement character, which keeps the
    // log valid text whatever a client sends.
    EXPECT_EQ(0u, seen[3].command.find("\xef\xbf\xbd")) << "bytes that are not UTF-8 replaced";
    EXPECT_EQ("LAST", seen[4].command);
    EXPECT_TRUE(seen[0].replied && seen[1].replied && seen[3].replied && seen[4].replied);
    EXPECT_GT(events.back().time, events[1].time) << "no time passed between the records";
}

} // namespace
