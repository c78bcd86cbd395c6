// The station against real simulated boards: one batch of boards, each its
// own board-run with the real host and library, each with its own air; every
// board's record is the one its kind of board must give, checked against the
// record's schema and read back from the database.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A row serves twice: board, air, wlan0 and timeout_s are written into the board's table of the
// station file, while outcome, cause and host are only compared with the record that comes back.
// An empty cause stands for JSON null, not for an empty string.
struct Kind {
    const char *board, *air, *wlan0;
    const char *timeout_s; // "" for the station's
    const char *outcome, *cause, *host;
};

// The host's limits require both bands, so a board without 5 GHz fails its
// band limit whatever it claims.
const Kind kinds[] = {
    {"dual", "dual_band", "veth", "", "PASS", "", "morve-host"},
    {"only24", "2ghz_only", "veth", "", "FAIL", "limit-band", "morve-host"},
    {"empty", "empty_air", "veth", "", "FAIL", "no-results", "morve-host"},
    {"silent", "never_answers", "veth", "", "FAIL", "daemon-not-answering", "morve-host"},
    {"noradio", "dual_band", "none", "", "FAIL", "no-wlan0", "morve-host"},
    {"slow", "dual_band", "veth", "1", "ERROR", "time-out", "merrow-station"},
};

TEST(StationLine, EachKindOfBoardGivesItsRecord) {
    // mkdtemp writes the folder's name over the X's in place, so it needs a writable string that
    // ends in them, and templ holds the real path only after the call.
    std::string templ = fs::temp_directory_path() / "station-line-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the station is started to read it.
    std::ofstream(dir / "limits.toml") << "[bands]\nrequired = [\"2.4\", \"5\"]\n";

    std::ostringstream f;
    // parallel is the number of rows, so all six boards run at once. json() of a path gives it
    // quoted and escaped, which serves as a TOML string too. {air} and {wlan0} name keys of the
    // board's own table; {run_id}, {attempt} and {limits} are not among those keys and come from
    // the station.
    f << "station = \"st-line\"\nlimits = \"limits.toml\"\nparallel = " << std::size(kinds)
      << "\ntimeout_s = 120\nretries = 0\ndatabase = \"sqlite:line.db\"\n"
      << "command = [\"env\", \"WPA_STANDIN_SCENARIO={air}\", " << json(BOARD_RUN)
      << ", \"--wlan0\", \"{wlan0}\", \"--lib\", " << json(MERROW_LIBRARY) << ", \"--\", "
      << json(MORVE_HOST) << ", \"--json\", \"--station\", \"{station}\", \"--board-id\", "
      << "\"{board}\", \"--run-id\", \"{run_id}\", \"--attempt\", \"{attempt}\", \"--limits\", "
      << "\"{limits}\", \"1\", \"2\", \"8\", \"9\", \"4\"]\n";
    for (const Kind &k : kinds) {
        f << "\n[[board]]\nid = \"" << k.board << "\"\nair = \"" << k.air << "\"\nwlan0 = \""
          << k.wlan0 << "\"\n";
        // Left out, the key leaves the board the 120 s set above the tables. Written after the
        // [[board]] header it belongs to that board alone, as for "slow" with its 1 s.
        if (*k.timeout_s != '\0')
            f << "timeout_s = " << k.timeout_s << "\n";
    }
    std::ofstream(dir / "station.toml") << f.str();

    board::Spawned st({MERROW_STATION, "run", "--json", (dir / "station.toml").string()});
    const board::Result r = st.finish();
    EXPECT_EQ(r.status, 3) << r.err; // the time-out is an error

    std::map<std::string, json> by_board;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With the third argument false, bad text gives a discarded value instead of an exception;
        // that is no object, so the ASSERT shows the offending line.
        const json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        // retries is 0, so a board has one attempt to report. emplace keeps the first record and
        // returns false for a second, which a plain assignment would hide.
        EXPECT_TRUE(by_board.emplace(j["board"]["id"].get<std::string>(), j).second)
            << "two records of one board: " << line;
    }
    std::ofstream(dir / "records.jsonl") << r.out;
    board::Spawned check({"python3", VALIDATE_RECORD, (dir / "records.jsonl").string()});
    const board::Result valid = check.finish();
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.board);
        // Checked before operator[], which would quietly insert a null record for a board that
        // gave none.
        ASSERT_EQ(by_board.count(k.board), 1U);
        const json &rec = by_board[k.board];
        EXPECT_EQ(rec["outcome"], k.outcome) << rec.dump();
        EXPECT_EQ(rec["cause"], *k.cause ? json(k.cause) : json(nullptr)) << rec.dump();
        EXPECT_EQ(rec["host"]["name"], k.host);
        EXPECT_EQ(rec["station"], "st-line");
        EXPECT_EQ(rec["board"]["id"], k.board);
        // The host recorded the attempt the station handed it.
        EXPECT_EQ(rec["dut"]["attempt"], 1);
        // The record of "slow" is the station's own, made when the time-out ended the host, so the
        // limits path is asked only of records the host wrote.
        if (std::string(k.host) == "morve-host") {
            EXPECT_EQ(rec["limits_file"], (dir / "limits.toml").string());
        }
        // Only a lower bound: "1" gives at least 1000 ms, and a loaded machine may take longer.
        if (*k.timeout_s != '\0') {
            EXPECT_GE(rec["duration_ms"].get<long>(), std::stol(k.timeout_s) * 1000);
        }

        // One attempt was made per board, so the output is a single object and can be parsed
        // whole; a second record after it would make the parse fail.
        board::Spawned history(
            {MERROW_STATION, "history", "--json", "--db", (dir / "line.db").string(), k.board});
        const board::Result h = history.finish();
        ASSERT_EQ(h.status, 0) << h.err;
        const json stored = json::parse(h.out, nullptr, false);
        ASSERT_TRUE(stored.is_object()) << h.out;
        EXPECT_EQ(stored["run_id"], rec["run_id"]);
        EXPECT_EQ(stored["steps"].size(), rec["steps"].size());
    }
    fs::remove_all(dir);
}

// No shared files: the station hands its limits on the host's standard
// input. A board whose command reads other limits passes them, and is ERROR
// all the same.
TEST(StationLine, TheLimitsOnStandardInputAreTheOnesTheRecordIsHeldTo) {
    std::string templ = fs::temp_directory_path() / "station-line-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    // Kept as a string because the record's limits_content is later compared with it byte for
    // byte.
    const std::string limits = "[bands]\nrequired = [\"2.4\", \"5\"]\n";
    std::ofstream(dir / "limits.toml") << limits;
    std::ofstream(dir / "other.toml") << "[bands]\nrequired = [\"2.4\"]\n";

    std::ostringstream f;
    // {given} is a key of the board's table and becomes the host's --limits: "-" makes it read
    // standard input, a path makes it read that file. limits_on_stdin stands above the tables, so
    // it holds for both boards.
    f << "station = \"st-line\"\nlimits = \"limits.toml\"\nlimits_on_stdin = true\nparallel = 2\n"
      << "timeout_s = 120\ndatabase = \"sqlite:line.db\"\n"
      << "command = [" << json(BOARD_RUN) << ", \"--lib\", " << json(MERROW_LIBRARY) << ", \"--\", "
      << json(MORVE_HOST) << ", \"--json\", \"--station\", \"{station}\", \"--board-id\", "
      << "\"{board}\", \"--run-id\", \"{run_id}\", \"--limits\", \"{given}\", \"1\", \"2\", \"8\", "
      << "\"9\", \"4\"]\n"
      << "\n[[board]]\nid = \"stdin\"\ngiven = \"-\"\n"
      << "\n[[board]]\nid = \"other\"\ngiven = " << json((dir / "other.toml").string()) << "\n";
    std::ofstream(dir / "station.toml") << f.str();

    board::Spawned st({MERROW_STATION, "run", "--json", (dir / "station.toml").string()});
    const board::Result r = st.finish();
    EXPECT_EQ(r.status, 3) << r.err;
    std::map<std::string, json> by_board;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        // A later record of the same board would replace the earlier one, so the size checked
        // below counts boards, not records.
        by_board[j["board"]["id"].get<std::string>()] = j;
    }
    ASSERT_EQ(by_board.size(), 2U) << r.out;
    const json &handed = by_board["stdin"];
    EXPECT_EQ(handed["outcome"], "PASS") << handed.dump();
    EXPECT_EQ(handed["host"]["name"], "morve-host");
    EXPECT_EQ(handed["limits_file"], "-");
    EXPECT_EQ(handed["plan"]["limits_content"], limits);
    const json &other = by_board["other"];
    EXPECT_EQ(other["outcome"], "ERROR") << other.dump();
    EXPECT_EQ(other["cause"], "wrong-limits");
    EXPECT_EQ(other["host"]["name"], "merrow-station");
    // The station's log must name the hash of the limits it wanted. It is taken from the other
    // board's record, so the test computes no SHA-256 of its own.
    EXPECT_NE(
        other["log"].get<std::string>().find(handed["plan"]["limits_sha256"].get<std::string>()),
        std::string::npos)
        << other["log"];
    fs::remove_all(dir);
}

} // namespace
