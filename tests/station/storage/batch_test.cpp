// Records that wait together are committed together: a bad one among them
// sinks none of its mates, a batch cut by the database going away leaves
// nothing acknowledged that was not committed, and a step's output is kept
// once, in the whole record.
#include <gtest/gtest.h>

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
    const auto history = storage->history("b01");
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

} // namespace
} // namespace storage_test
