// Nothing a board's command starts outlives its attempt or the station: a
// daemon in a session of its own is ended with the attempt (and named in
// its log), a station killed with SIGKILL takes its commands with it, and
// the next station on the same spool ends what they left.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/station/runner/gone.h"
#include "tests/support/board.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using station_test::gone;

class Leftovers : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = fs::temp_directory_path() / "leftovers-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // Whatever a failed check left is not left to the machine.
        for (const auto &entry : fs::directory_iterator(dir_)) {
            const auto ext = entry.path().extension();
            if (ext == ".grandchild" || ext == ".daemon" || ext == ".attempts")
                for (const int pid : pids(entry.path().string()))
                    if (!gone(pid))
                        kill(pid, SIGKILL);
        }
        fs::remove_all(dir_);
    }

    std::string path(const std::string &name) const { return (fs::path(dir_) / name).string(); }

    // Boards as id and how (see fake-board.sh); records into a spool of
    // the test's own, the database being a SQLite file beside it.
    std::string station_file(const std::string &name,
                             const std::vector<std::pair<std::string, std::string>> &boards) {
        std::ostringstream f;
        f << "station = \"st-left\"\nparallel = 4\ntimeout_s = 120\n"
          << "database = \"sqlite:line.db\"\nspool = \"line.spool\"\n"
          << "command = [" << json(FAKE_BOARD) << ", " << json(dir_)
          << ", \"{board}\", \"{station}\", \"{how}\"]\n";
        for (const auto &[id, how] : boards)
            f << "\n[[board]]\nid = " << json(id) << "\nhow = " << json(how) << "\n";
        const std::string file = path(name);
        std::ofstream(file) << f.str();
        return file;
    }

    static std::vector<int> pids(const std::string &file) {
        std::ifstream in(file);
        std::vector<int> all;
        for (int pid = 0; in >> pid;)
            all.push_back(pid);
        return all;
    }

    // Polls for a process's end; the test's deadline is the bound.
    static bool gone_within(int pid, double seconds) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        while (!gone(pid)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string dir_;
};

TEST_F(Leftovers, ADaemonOfItsOwnSessionIsEndedWithTheAttemptAndNamedInItsLog) {
    board::Spawned st({MERROW_STATION, "run", "--json",
                       station_file("station.toml", {{"b01", "daemon"}, {"b02", "PASS"}})});
    const board::Result r = st.finish(60);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto daemon = pids(path("b01.daemon"));
    ASSERT_EQ(daemon.size(), 1U);
    EXPECT_TRUE(gone(daemon[0])) << "the daemon " << daemon[0] << " outlived its attempt";

    std::istringstream lines(r.out);
    int seen = 0;
    for (std::string line; std::getline(lines, line);) {
        const json rec = json::parse(line);
        const std::string id = rec["board"]["id"];
        ++seen;
        if (id == "b02") {
            EXPECT_TRUE(rec["log"].is_null()) << "nothing was left: " << rec["log"];
            continue;
        }
        EXPECT_EQ(rec["outcome"], "PASS");
        ASSERT_TRUE(rec["log"].is_string()) << rec.dump();
        const std::string log = rec["log"];
        EXPECT_NE(log.find("ended what the command left running: " + std::to_string(daemon[0]) +
                           " (sleep)"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(seen, 2) << r.out;
}

TEST_F(Leftovers, AStationKilledWithSigkillTakesItsCommandsAndTheNextEndsWhatTheyLeft) {
    board::Spawned st({MERROW_STATION, "run", "--json",
                       station_file("station.toml", {{"b01", "hang"}, {"b02", "hang"}})});
    ASSERT_TRUE(board::wait_for_path(path("b01.hanging"), 60));
    ASSERT_TRUE(board::wait_for_path(path("b02.hanging"), 60));
    ASSERT_EQ(kill(st.pid(), SIGKILL), 0);
    EXPECT_EQ(st.finish(60).status, 128 + SIGKILL);

    std::vector<int> left;
    for (const char *id : {"b01", "b02"}) {
        const auto command = pids(path(std::string(id) + ".attempts"));
        ASSERT_EQ(command.size(), 1U) << id;
        EXPECT_TRUE(gone_within(command[0], 30))
            << "the command " << command[0] << " of " << id << " outlived its station";
        // It ignores SIGTERM, and nothing told it its station had gone.
        const auto grandchild = pids(path(std::string(id) + ".grandchild"));
        ASSERT_EQ(grandchild.size(), 1U) << id;
        left.push_back(grandchild[0]);
    }
    ASSERT_FALSE(gone(left[0]) && gone(left[1])) << "nothing was left for the next station";

    board::Spawned next(
        {MERROW_STATION, "run", "--json", station_file("next.toml", {{"b09", "PASS"}})});
    const board::Result r = next.finish(60);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const int pid : left) {
        EXPECT_TRUE(gone_within(pid, 30)) << pid << " was left running";
        EXPECT_NE(r.err.find(std::to_string(pid) + " (sleep)"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find("ended without stopping its boards"), std::string::npos) << r.err;
    // Before the batch: b09's attempt found the others already gone.
    EXPECT_EQ(pids(path("b09.attempts")).size(), 1U);
    for (const auto &entry : fs::directory_iterator(path("line.spool")))
        EXPECT_EQ(entry.path().filename().string().rfind("running.", 0), std::string::npos)
            << entry.path() << " outlived the batch that ran";
}

} // namespace
