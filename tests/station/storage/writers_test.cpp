// Stations as separate processes on one database: one killed with SIGKILL in
// the middle of its batch, two writing at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

using nlohmann::json;

// Records big enough (a few hundred rows) that a writer spends most of its
// time inside a transaction, where a kill hurts.
constexpr int scale = 20;

struct Pipe {
    Pipe() {
        if (::pipe(fd) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void close_read() {
        if (fd[0] >= 0)
            ::close(std::exchange(fd[0], -1));
    }
    void close_write() {
        if (fd[1] >= 0)
            ::close(std::exchange(fd[1], -1));
    }
    // The next number written, or nullopt at the end of the pipe.
    std::optional<int> next() const {
        int n = 0;
        std::size_t got = 0;
        while (got < sizeof n) {
            const ssize_t r = ::read(fd[0], reinterpret_cast<char *>(&n) + got, sizeof n - got);
            if (r <= 0)
                return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return n;
    }
    int fd[2] = {-1, -1};
};

// A station in a child process: waits for `go` to close, then stores records
// first, first+1, ... up to last (excluded) and writes each one's number to
// `acks` once it is committed. Never returns into the test.
pid_t start_writer(const std::string &url, int first, int last, Pipe &go, Pipe &acks) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    go.close_write();
    acks.close_read();
    char byte = 0;
    while (::read(go.fd[0], &byte, 1) > 0) {
    }
    try {
        auto storage = station::open_storage(url);
        for (int n = first; n < last; ++n) {
            storage->store(batch_record(n, scale));
            if (::write(acks.fd[1], &n, sizeof n) != sizeof n)
                ::_exit(4);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "writer %d: %s\n", first, e.what());
        ::_exit(3);
    }
    ::_exit(0);
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int number_of(const std::string &id) {
    return static_cast<int>(std::stoul(id.substr(id.size() - 12), nullptr, 16));
}

class WritersTest : public ::testing::TestWithParam<Engine> {
  protected:
    // Every stored run is whole: its record as written, and as many rows in
    // each table as the record has entries. Returns the numbers stored.
    std::set<int> expect_every_run_whole() const {
        std::set<int> stored;
        for (const auto &row : place_.rows("SELECT run_id, record FROM runs")) {
            const int n = number_of(row.at(0).value());
            stored.insert(n);
            const json expected = batch_record(n, scale);
            EXPECT_EQ(json::parse(row.at(1).value()), expected) << n;
            const Counts want = counts_of(expected);
            const std::vector<std::string> id = {*row[0]};
            EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE run_id = $1", id), want.steps)
                << n;
            EXPECT_EQ(place_.count("SELECT COUNT(*) FROM access_points WHERE run_id = $1", id),
                      want.access_points)
                << n;
            EXPECT_EQ(place_.count("SELECT COUNT(*) FROM limits WHERE run_id = $1", id),
                      want.limits)
                << n;
        }
        for (const char *table : {"steps", "access_points", "limits"})
            EXPECT_EQ(place_.count(std::string("SELECT COUNT(*) FROM ") + table +
                                   " WHERE run_id NOT IN (SELECT run_id FROM runs)"),
                      0)
                << table;
        return stored;
    }

    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
};

TEST_P(WritersTest, AStationKilledMidBatchLeavesEveryCommittedRecordWholeAndNoneHalf) {
    station::open_storage(place_.url()); // the schema, so the first kill finds a batch
    std::mt19937 random(std::random_device{}());
    std::set<int> acknowledged;
    for (int round = 0; round < 3; ++round) {
        Pipe go, acks;
        const int first = round * 1000;
        const pid_t pid = start_writer(place_.url(), first, first + 1000, go, acks);
        ASSERT_GT(pid, 0);
        acks.close_write();
        go.close_write();
        for (int i = 0; i < 3 + round; ++i) {
            const auto n = acks.next();
            ASSERT_TRUE(n) << "the writer ended early";
            acknowledged.insert(*n);
        }
        // Somewhere in the next record's transaction.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
        ::kill(pid, SIGKILL);
        EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
        while (const auto n = acks.next())
            acknowledged.insert(*n);
    }
    const std::set<int> stored = expect_every_run_whole();
    for (const int n : acknowledged)
        EXPECT_EQ(stored.count(n), 1U) << "committed record " << n << " is gone";
    // The killed writers left no lock behind.
    auto storage = station::open_storage(place_.url());
    storage->store(batch_record(5000, 1));
    EXPECT_EQ(oldest_first(*storage, batch_record(5000, 1)["board"]["id"]).back(),
              batch_record(5000, 1));
}

TEST_P(WritersTest, TwoStationsWritingAtOnceStoreEveryRecordOnce) {
    // Both start on a database not yet made, and share 30 runs.
    Pipe go, acks;
    const pid_t a = start_writer(place_.url(), 0, 60, go, acks);
    const pid_t b = start_writer(place_.url(), 30, 90, go, acks);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    acks.close_write();
    go.close_write();
    std::multiset<int> committed;
    while (const auto n = acks.next())
        committed.insert(*n);
    EXPECT_EQ(wait_for(a), 0);
    EXPECT_EQ(wait_for(b), 0);
    EXPECT_EQ(committed.size(), 120U);

    const std::set<int> stored = expect_every_run_whole();
    EXPECT_EQ(stored.size(), 90U);
    EXPECT_EQ(*stored.begin(), 0);
    EXPECT_EQ(*stored.rbegin(), 89);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 90);
}

INSTANTIATE_TEST_SUITE_P(Engines, WritersTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql), engine_name);

} // namespace
} // namespace storage_test
