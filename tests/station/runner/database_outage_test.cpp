// The station over a database that freezes, never answers, or a station that
// is killed: every record it showed as finished is in the spool or the
// database, and after the next run in the database exactly once. The real
// program, fake boards, a real SQLite file and a real private PostgreSQL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/station/storage/engine.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage_test::Engine;

class Outage : public testing::Test {
  protected:
    // Sockets of their own in a short directory: never under the build tree.
    storage_test::TempDir dir_;
    fs::path spool_ = dir_.path() / "spool";

    std::string station_file(int boards, const std::string &how, int parallel = 4) const {
        std::ostringstream f;
        f << "station = \"st-outage\"\nparallel = " << parallel << "\ntimeout_s = 60\n"
          << "command = [" << json(FAKE_BOARD) << ", " << json(dir_.path().string())
          << ", \"{board}\", \"{station}\", \"" << how << "\"]\n";
        for (int i = 1; i <= boards; ++i)
            f << "\n[[board]]\nid = \"b" << (i < 10 ? "0" : "") << i << "\"\n";
        const fs::path file = dir_.path() / "station.toml";
        std::ofstream(file) << f.str();
        return file.string();
    }

    std::vector<std::string> run_args(const std::string &url, int boards, const std::string &how,
                                      int parallel = 4) const {
        return {MERROW_STATION,
                "run",
                "--json",
                "--db",
                url,
                "--spool",
                spool_.string(),
                station_file(boards, how, parallel)};
    }

    // The run ids of the records the station showed, read as they come.
    static std::vector<std::string> shown(board::Spawned &station, int count) {
        std::vector<std::string> ids;
        while (static_cast<int>(ids.size()) < count) {
            const std::string line = station.read_line();
            if (line.empty())
                break;
            const json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("run_id"))
                ids.push_back(j["run_id"]);
        }
        return ids;
    }

    std::set<std::string> spooled() const {
        std::set<std::string> ids;
        if (!fs::exists(spool_))
            return ids;
        for (const auto &entry : fs::directory_iterator(spool_)) {
            if (entry.path().extension() != ".json" ||
                entry.path().filename().string().front() == '.')
                continue;
            std::ifstream in(entry.path());
            const json j = json::parse(in, nullptr, false);
            EXPECT_TRUE(j.is_object()) << entry.path() << " is not a whole record";
            if (j.is_object())
                ids.insert(j.value("run_id", ""));
        }
        return ids;
    }

    // A run over a database that answers delivers what waited, and adds
    // one board of its own.
    void next_run(const std::string &url) const {
        board::Spawned again(run_args(url, 1, "PASS"));
        const board::Result r = again.finish(120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("wait in"), std::string::npos) << r.err;
    }

    static void stored_once(const storage_test::Place &place, const std::vector<std::string> &ids) {
        for (const std::string &id : ids)
            EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", {id}), 1) << id;
    }
};

class OnEngine : public Outage, public testing::WithParamInterface<std::tuple<Engine, int>> {
  protected:
    storage_test::Place place_{std::get<0>(GetParam()), dir_.path()};
};

// The database stops answering in the middle of a batch: the batch ends,
// SIGTERM or SIGINT ends the station, and nothing it showed is lost.
TEST_P(OnEngine, AFrozenDatabaseHoldsNeitherTheBatchNorTheStopAndLosesNoRecord) {
    next_run(place_.url()); // the schema, so the station is writing when it freezes
    constexpr int boards = 8;
    board::Spawned station(run_args(place_.url(), boards, "slow", 2));
    std::vector<std::string> ids = shown(station, 1);
    place_.freeze();
    const std::vector<std::string> rest = shown(station, boards - 1);
    ids.insert(ids.end(), rest.begin(), rest.end());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(boards)) << "the batch did not end";
    ASSERT_EQ(kill(station.pid(), std::get<1>(GetParam())), 0);
    // Ends within seconds; the deadline is only the test's bound.
    const board::Result r = station.finish(60);
    EXPECT_NE(r.status, 128 + SIGKILL) << r.err;
    const std::set<std::string> waiting = spooled();
    place_.thaw();
    for (const std::string &id : ids)
        EXPECT_TRUE(waiting.count(id) == 1 ||
                    place_.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", {id}) == 1)
            << id << " is in neither the spool nor the database";
    // The last boards ended seconds after the freeze: their records cannot
    // have been committed, they wait and are named.
    EXPECT_FALSE(waiting.empty());
    EXPECT_NE(r.err.find(std::to_string(waiting.size()) + " records wait in " + spool_.string()),
              std::string::npos)
        << r.err;
    next_run(place_.url());
    stored_once(place_, ids);
    EXPECT_TRUE(spooled().empty());
}

struct Kill {
    const char *name;
    bool frozen;
};

void PrintTo(const Kill &c, std::ostream *os) {
    *os << c.name;
}

class Killed : public Outage, public testing::WithParamInterface<std::tuple<Engine, Kill>> {
  protected:
    storage_test::Place place_{std::get<0>(GetParam()), dir_.path()};
};

// kill -9 as soon as the last record is shown: it was on disk already.
TEST_P(Killed, EveryRecordShownBeforeAKill9IsStoredOnceAfterTheNextRun) {
    next_run(place_.url());
    if (std::get<1>(GetParam()).frozen)
        place_.freeze();
    constexpr int boards = 12;
    board::Spawned station(run_args(place_.url(), boards, "PASS", 12));
    const std::vector<std::string> ids = shown(station, boards);
    ASSERT_EQ(kill(station.pid(), SIGKILL), 0);
    station.finish(60);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(boards));
    place_.thaw();
    next_run(place_.url());
    stored_once(place_, ids);
    EXPECT_TRUE(spooled().empty());
}

const Kill kills[] = {{"answering", false}, {"frozen", true}};

INSTANTIATE_TEST_SUITE_P(Engines, OnEngine,
                         testing::Combine(testing::Values(Engine::sqlite, Engine::postgresql),
                                          testing::Values(SIGTERM, SIGINT)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == Engine::sqlite
                                                    ? "sqlite"
                                                    : "postgresql") +
                                    "_" + sigabbrev_np(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(
    Engines, Killed,
    testing::Combine(testing::Values(Engine::sqlite, Engine::postgresql), testing::ValuesIn(kills)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param) == Engine::sqlite ? "sqlite" : "postgresql") +
               "_" + std::get<1>(info.param).name;
    });

// A TCP peer that takes connections and never says a word.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (peer >= 0) {
                        held_.push_back(peer);
                        ++accepted_;
                    }
                }
            }
        });
    }
    ~SilentListener() {
        done_ = true;
        thread_.join();
        for (const int fd : held_)
            ::close(fd);
        ::close(fd_);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;
    std::thread thread_;
};

// Each record waiting out a connect time-out in turn would make one
// connection per record; the station tries again only after a pause.
TEST_F(Outage, AServerThatNeverAnswersIsNotTriedOnceForEveryRecord) {
    const SilentListener listener;
    const std::string url =
        "postgresql://merrow@127.0.0.1:" + std::to_string(listener.port()) + "/merrow";
    constexpr int boards = 8;
    board::Spawned station(run_args(url, boards, "PASS", boards));
    const std::vector<std::string> ids = shown(station, boards);
    const board::Result r = station.finish(120);
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(boards));
    EXPECT_EQ(r.status, 0) << r.err; // the boards' verdict; the records wait
    EXPECT_LT(listener.accepted(), boards);
    EXPECT_GE(listener.accepted(), 1);
    const std::set<std::string> waiting = spooled();
    for (const std::string &id : ids)
        EXPECT_EQ(waiting.count(id), 1U) << id;
    EXPECT_NE(r.err.find(std::to_string(boards) + " records wait in " + spool_.string()),
              std::string::npos)
        << r.err;
}

} // namespace
