// Records that wait together are committed together: a bad one among them
// sinks none of its mates, a batch cut by the database going away leaves
// nothing acknowledged that was not committed, and a step's output is kept
// once, in the whole record.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "station/storage/spool.h"
#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The run ids of the records still waiting in a spool directory.
std::set<std::string> waiting_ids(const fs::path &dir) {
    std::set<std::string> ids;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".json")
            ids.insert(json::parse(std::ifstream(entry.path()))["run_id"].get<std::string>());
    return ids;
}

class BatchTest : public ::testing::TestWithParam<Engine> {
  protected:
    // A trigger that makes the engine itself refuse one run id, as it would a
    // record it cannot take.
    void refuse_in_engine(const std::string &id) const {
        if (GetParam() == Engine::sqlite) {
            place_.script("CREATE TRIGGER refuse BEFORE INSERT ON runs WHEN NEW.run_id = '" + id +
                          "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
            return;
        }
        place_.script("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                      "RAISE EXCEPTION 'refused by the test'; END $$; "
                      "CREATE TRIGGER refuse BEFORE INSERT ON runs FOR EACH ROW WHEN "
                      "(NEW.run_id = '" +
                      id + "') EXECUTE FUNCTION refuse()");
    }

    void expect_stored_once(int n) const {
        const json record = batch_record(n);
        const std::vector<std::string> id = {record["run_id"]};
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", id), 1) << n;
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE run_id = $1", id),
                  counts_of(record).steps)
            << n;
        EXPECT_EQ(
            json::parse(
                place_.rows("SELECT record FROM runs WHERE run_id = $1", id).at(0).at(0).value()),
            record)
            << n;
    }

    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
    fs::path spool_dir_ = dir_.path() / "spool";
};

// Refused as invalid (no outcome; a run id stored with another record): set
// aside as NAME.bad, the others of the batch stored once each.
TEST_P(BatchTest, InvalidRecordsAreSetAsideAndTheirBatchMatesStored) {
    auto storage = station::open_storage(place_.url());
    json taken = batch_record(2);
    taken["station"] = "another";
    storage->store(taken);

    station::Spool spool(spool_dir_);
    json no_outcome = batch_record(1);
    no_outcome.erase("outcome");
    spool.put(no_outcome);
    spool.put(batch_record(2));
    for (int n = 3; n < 9; ++n)
        spool.put(batch_record(n));
    EXPECT_EQ(spool.deliver(*storage), 6U);

    EXPECT_EQ(spool.pending(), 0U);
    ASSERT_EQ(spool.set_aside().size(), 2U);
    for (const fs::path &bad : spool.set_aside())
        EXPECT_TRUE(fs::exists(bad)) << bad;
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 7);
    for (int n = 3; n < 9; ++n)
        expect_stored_once(n);
    EXPECT_EQ(place_.rows("SELECT station FROM runs WHERE run_id = $1", {run_id(2)}).at(0).at(0),
              "another");
}

// A record the engine itself refuses, first of its batch: it waits in the
// spool, as a record the database does not take always has, and alone.
TEST_P(BatchTest, ARecordTheEngineRefusesWaitsAloneAndItsBatchMatesAreStored) {
    auto storage = station::open_storage(place_.url());
    const std::string refused = batch_record(0)["run_id"];
    refuse_in_engine(refused);

    station::Spool spool(spool_dir_);
    for (int n = 0; n < 8; ++n)
        spool.put(batch_record(n));
    EXPECT_THROW(spool.deliver(*storage), station::StorageError);

    EXPECT_EQ(waiting_ids(spool_dir_), std::set<std::string>{refused});
    EXPECT_TRUE(spool.set_aside().empty());
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 7);
    for (int n = 1; n < 8; ++n)
        expect_stored_once(n);

    place_.script("DROP TRIGGER refuse" +
                  std::string(GetParam() == Engine::sqlite ? "" : " ON runs"));
    EXPECT_EQ(spool.deliver(*storage), 1U);
    EXPECT_EQ(spool.pending(), 0U);
    for (int n = 0; n < 8; ++n)
        expect_stored_once(n);
}

// The output of each step, odd bytes and all, is in the whole record only.
TEST_P(BatchTest, AStepsOutputIsKeptOnceInTheWholeRecord) {
    auto storage = station::open_storage(place_.url());
    RunSpec run;
    run.id = run_id(1);
    run.outcome = "FAIL";
    run.cause = "scan-failed";
    run.last_output = std::string("scan: \"busy\"\nretry \xe2\x9c\x93\n") + std::string(9000, 'o');
    const json record = make_record(run);
    storage->store(record);
    storage->store_all({batch_record(2), batch_record(3)});

    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE output IS NOT NULL"), 0);
    EXPECT_GT(place_.count("SELECT COUNT(*) FROM steps"), 0);
    const auto history = storage->history("b01", 100, std::nullopt).records;
    ASSERT_EQ(history.size(), 1U);
    ASSERT_EQ(history[0]["steps"].size(), record["steps"].size());
    for (std::size_t i = 0; i < record["steps"].size(); ++i)
        EXPECT_EQ(history[0]["steps"][i]["output"], record["steps"][i]["output"]) << i;
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         engine_name);

// The server goes while a batch's transaction is open (its fifth record's
// insert sleeping in the server): no record of the batch is acknowledged,
// and each is stored once when the server is back.
class PostgresBatchTest : public ::testing::TestWithParam<Engine> {};

TEST_P(PostgresBatchTest, ABatchCutByTheServerGoingAwayIsStoredOnceWhenItIsBack) {
    TempDir dir;
    Place place(GetParam(), dir.path());
    auto storage = station::open_storage(place.url());
    place.script("CREATE FUNCTION linger() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "PERFORM pg_sleep(60); RETURN NEW; END $$; "
                 "CREATE TRIGGER linger BEFORE INSERT ON runs FOR EACH ROW WHEN (NEW.run_id = '" +
                 batch_record(4)["run_id"].get<std::string>() + "') EXECUTE FUNCTION linger()");
    const fs::path spool_dir = dir.path() / "spool";
    station::Spool spool(spool_dir);
    for (int n = 0; n < 10; ++n)
        spool.put(batch_record(n));

    std::thread server([&] {
        while (place.count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") ==
               0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        place.take_away();
    });
    EXPECT_THROW(spool.deliver(*storage), station::StorageError);
    server.join();
    EXPECT_EQ(spool.pending(), 10U);

    place.bring_back();
    place.script("DROP TRIGGER linger ON runs");
    EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(spool.deliver(*storage), 10U);
    EXPECT_EQ(spool.pending(), 0U);
    EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs"), 10);
    EXPECT_EQ(place.count("SELECT COUNT(*) FROM steps"), [] {
        long steps = 0;
        for (int n = 0; n < 10; ++n)
            steps += counts_of(batch_record(n)).steps;
        return steps;
    }());
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresBatchTest, ::testing::Values(Engine::postgresql),
                         engine_name);

// True while another connection holds the file's write lock.
bool write_locked(const fs::path &file) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_close(db); // ends the transaction if it began
    return (rc & 0xff) == SQLITE_BUSY;
}

// The file goes while a station's batch transaction is open: the station is
// stopped (SIGSTOP) once it holds the write lock, which it then cannot let
// go, the file taken away, the station let go. Nothing is acknowledged that
// was not committed, and each record is stored once when the file is back.
// Stopped inside its COMMIT, the station's batch is committed whole instead:
// tried again until one is cut before its commit.
TEST(SqliteBatch, ABatchCutByTheFileGoingAwayIsStoredOnceWhenItIsBack) {
    constexpr int records = 60;
    bool refused = false;
    for (int attempt = 0; attempt < 10 && !refused; ++attempt) {
        TempDir dir;
        Place place(Engine::sqlite, dir.path());
        const fs::path file = dir.path() / "db" / "line.db";
        station::open_storage(place.url()); // the tables, before the batch
        const fs::path spool_dir = dir.path() / "spool";
        {
            station::Spool spool(spool_dir);
            for (int n = 0; n < records; ++n)
                spool.put(batch_record(n, 5));
        }
        const pid_t station = ::fork();
        if (station == 0) {
            try {
                auto storage = station::open_storage(place.url());
                station::Spool spool(spool_dir);
                ::_exit(static_cast<int>(spool.deliver(*storage)));
            } catch (const station::StorageError &) {
                ::_exit(100);
            } catch (...) {
                ::_exit(101);
            }
        }
        bool cut = false;
        int status = 0;
        // Not at the first sights of the lock: a station committing record
        // by record would have committed some by then, a batch none.
        int seen = 0;
        while (!cut && ::waitpid(station, &status, WNOHANG) == 0) {
            if (!write_locked(file) || ++seen < 100)
                continue;
            ::kill(station, SIGSTOP);
            cut = write_locked(file);
            if (cut)
                place.take_away();
            ::kill(station, SIGCONT);
        }
        if (cut)
            ::waitpid(station, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const int delivered = WEXITSTATUS(status);
        ASSERT_TRUE(delivered == 100 || delivered == records) << delivered;
        refused = cut && delivered == 100;
        if (cut)
            place.bring_back();
        const std::size_t waiting = waiting_ids(spool_dir).size();
        EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs"), refused ? 0 : records);
        EXPECT_EQ(waiting, refused ? static_cast<std::size_t>(records) : 0U);

        auto storage = station::open_storage(place.url());
        station::Spool spool(spool_dir);
        EXPECT_EQ(spool.deliver(*storage), waiting);
        EXPECT_EQ(spool.pending(), 0U);
        EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs"), records);
        EXPECT_EQ(place.count("SELECT COUNT(DISTINCT run_id) FROM steps"), records);
    }
    EXPECT_TRUE(refused) << "no batch was seen cut before its commit";
}

} // namespace
} // namespace storage_test
