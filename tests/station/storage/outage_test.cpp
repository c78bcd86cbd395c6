// The database away in the middle of a batch: records wait in the spool, on
// disk, and reach the database once each when it is back, through a station
// restart too.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "station/storage/recorder.h"
#include "station/storage/spool.h"
#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kept = station::Recorder::Kept;

// Counts by the last extension alone: "a.json" counts, a file set aside as "a.json.bad" does not.
// The directory must exist, or the iterator throws.
std::size_t record_files(const fs::path &dir) {
    std::size_t count = 0;
    for (const auto &entry : fs::directory_iterator(dir))
        count += entry.path().extension() == ".json" ? 1 : 0;
    return count;
}

// The members are built in this order and destroyed in reverse: the database and the spool path
// both lie under dir_, so dir_ has to come first.
class OutageTest : public ::testing::TestWithParam<Engine> {
  protected:
    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
    fs::path spool_ = dir_.path() / "line.spool";
};

TEST_P(OutageTest, RecordsKeptWhileTheDatabaseIsAwayReachItOnceEachWhenItIsBack) {
    {
        // The recorder lives in an inner scope so that its end stands for the station stopping
        // with records still in the spool.
        station::Recorder recorder(place_.url(), spool_);
        for (int n = 0; n < 10; ++n)
            EXPECT_EQ(recorder.keep(batch_record(n)), Kept::stored) << n;
        // While the database answers, no error is left behind; the same call tells the outage
        // below.
        EXPECT_TRUE(recorder.last_error().empty());

        place_.take_away();
        for (int n = 10; n < 20; ++n)
            EXPECT_EQ(recorder.keep(batch_record(n)), Kept::spooled) << n;
        // A record stored before, kept again (a station unsure it got there).
        EXPECT_EQ(recorder.keep(batch_record(5)), Kept::spooled);
        EXPECT_FALSE(recorder.last_error().empty());
        // flush() returns how many still wait, so a failed attempt keeps them all: records 10 to
        // 19 and record 5 again make 11.
        EXPECT_EQ(recorder.flush(), 11U);

        // Back under the same connection: it is made again.
        place_.bring_back();
        // keep() answers "stored" again with no flush() in between, so the recorder has to
        // reconnect by itself.
        for (int n = 20; n < 25; ++n)
            EXPECT_EQ(recorder.keep(batch_record(n)), Kept::stored) << n;
        // Those five calls also carried the 11 that waited before them; nothing else here has
        // emptied the spool.
        EXPECT_EQ(recorder.pending(), 0U);

        // A second outage leaves records 25 to 27 on disk for the next recorder.
        place_.take_away();
        for (int n = 25; n < 28; ++n)
            EXPECT_EQ(recorder.keep(batch_record(n)), Kept::spooled) << n;
    }
    // The station restarts while the database is still away.
    station::Recorder recorder(place_.url(), spool_);
    // This recorder has kept nothing yet: the 3 can come only from the files the first one left.
    EXPECT_EQ(recorder.pending(), 3U);
    for (int n = 28; n < 30; ++n)
        EXPECT_EQ(recorder.keep(batch_record(n)), Kept::spooled) << n;
    place_.bring_back();
    // The 3 inherited and the 2 kept since go out in one call, and 0 are left.
    EXPECT_EQ(recorder.flush(), 0U);
    EXPECT_TRUE(recorder.last_error().empty()) << recorder.last_error();
    EXPECT_EQ(record_files(spool_), 0U);

    // 31 calls to keep() give 30 runs, since record 5 was given twice under one run id.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 30);
    for (int n = 0; n < 30; ++n) {
        const json record = batch_record(n);
        // batch_record(n) gives the same record each time, so the test can build it again instead
        // of keeping what it sent.
        const std::vector<std::string> id = {record["run_id"]};
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", id), 1) << n;
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE run_id = $1", id),
                  counts_of(record).steps)
            << n;
        // The text is parsed before it is compared, so spacing and the order of keys make no
        // difference, only the values.
        EXPECT_EQ(
            json::parse(
                place_.rows("SELECT record FROM runs WHERE run_id = $1", id).at(0).at(0).value()),
            record)
            << n;
    }
}

// The database goes and comes back while a station is storing: whatever
// transaction it cut, each record ends up in the database once.
TEST_P(OutageTest, TheDatabaseGoingAwayDuringAStoreLosesNothing) {
    // Until the join the recorder belongs to the station thread; the test's own thread touches the
    // two counters and the place.
    station::Recorder recorder(place_.url(), spool_);
    constexpr int total = 120;
    std::atomic<int> kept{0};
    std::atomic<int> spooled{0};
    // The counters are atomic because this thread writes them while the test's thread polls them.
    std::thread station([&] {
        for (int n = 0; n < total; ++n) {
            // A scale of 5 gives each record five times the steps, access points and limits, so
            // that the outage is likelier to fall inside a transaction.
            if (recorder.keep(batch_record(n, 5)) == Kept::spooled)
                ++spooled;
            // Raised after keep() has returned and after spooled, so a count of 20 means 20
            // records fully dealt with.
            ++kept;
        }
    });
    auto wait_until = [&](int count) {
        while (kept < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    wait_until(20);
    place_.take_away();
    // kept is read once, at the call: with 23 kept by then, the wait ends at 43. The database is
    // thus away for about twenty records.
    wait_until(kept + 20);
    place_.bring_back();
    station.join();
    // Without this the test would also pass if the outage had touched no record at all.
    EXPECT_GT(spooled, 0);
    // Called after the join, so no keep() runs beside it; it sends whatever the last calls left in
    // the spool.
    EXPECT_EQ(recorder.flush(), 0U);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), total);
    for (int n = 0; n < total; ++n) {
        const json record = batch_record(n, 5);
        const std::vector<std::string> id = {record["run_id"]};
        // The child rows show what the count of runs cannot: a transaction half kept would give
        // too few steps, one applied twice too many.
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE run_id = $1", id),
                  counts_of(record).steps)
            << n;
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM limits WHERE run_id = $1", id),
                  counts_of(record).limits)
            << n;
    }
}

// Constructing a recorder with the database away must not throw; the failure shows in last_error()
// and the records go to the spool.
TEST_P(OutageTest, ADatabaseNeverReachedAtStartTakesTheSpoolOnFlush) {
    place_.take_away();
    {
        station::Recorder recorder(place_.url(), spool_);
        EXPECT_FALSE(recorder.last_error().empty());
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(recorder.keep(batch_record(n)), Kept::spooled);
    }
    place_.bring_back();
    // A new recorder on the same directory: its flush() finds the three files written by the one
    // before.
    station::Recorder recorder(place_.url(), spool_);
    EXPECT_EQ(recorder.flush(), 0U);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 3);
}

// Spooling never waits on the database, and a stop ends the delivery's
// wait on one that froze; what waited then reaches it once it answers.
TEST_P(OutageTest, AFrozenDatabaseHoldsNeitherTheSpoolNorTheStop) {
    {
        station::Recorder recorder(place_.url(), spool_);
        // From here a delivery runs beside the test; spool() hands it records through the
        // directory and does not say whether they were stored.
        recorder.start_delivery(std::chrono::milliseconds(50));
        recorder.spool(batch_record(0));
        // The 60 seconds are a ceiling for a slow machine; settle() returns true as soon as the
        // delivery is done.
        EXPECT_TRUE(recorder.settle(std::chrono::seconds(60)));
        EXPECT_EQ(recorder.pending(), 0U) << recorder.last_error();

        // Frozen once record 0 is delivered, so the counts below concern records 1 to 5 alone.
        place_.freeze();
        for (int n = 1; n <= 5; ++n)
            recorder.spool(batch_record(n));
        // Five files on disk while the database does not answer: spool() returned without it, and
        // the delivery has removed none of them.
        EXPECT_EQ(record_files(spool_), 5U);
        // A stop that waited for the frozen database would hang here, as the thaw comes later.
        recorder.stop();
        EXPECT_EQ(recorder.pending(), 5U);
    }
    place_.thaw();
    station::Recorder recorder(place_.url(), spool_);
    EXPECT_EQ(recorder.flush(), 0U) << recorder.last_error();
    // Record 0, delivered before the freeze, and the five that waited.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 6);
}

// Runs each TEST_P of this suite once per engine; engine_name makes the engine part of the test's
// name.
INSTANTIATE_TEST_SUITE_P(Engines, OutageTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         engine_name);

// These tests drive the spool directly, with no recorder between, so deliver() runs when the test
// calls it. SQLite is the one engine used.
class SpoolTest : public ::testing::Test {
  protected:
    TempDir dir_;
    Place place_{Engine::sqlite, dir_.path()};
    fs::path spool_dir_ = dir_.path() / "spool";
};

TEST_F(SpoolTest, ARunSpooledTwiceWaitsOnceAndIsStoredOnce) {
    station::Spool spool(spool_dir_);
    spool.put(batch_record(1));
    spool.put(batch_record(1));
    spool.put(batch_record(2));
    // Two files for three puts: the second put of run 1 adds none.
    EXPECT_EQ(spool.pending(), 2U);
    auto storage = station::open_storage(place_.url());
    // deliver() returns how many it delivered, the opposite of Recorder::flush(), which returns
    // how many are left.
    EXPECT_EQ(spool.deliver(*storage), 2U);
    EXPECT_EQ(spool.pending(), 0U);
    EXPECT_EQ(spool.deliver(*storage), 0U);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 2);
}

// The station died after the commit, before it removed the file.
TEST_F(SpoolTest, ARecordStoredBeforeItsFileWasRemovedIsNotStoredAgain) {
    station::Spool spool(spool_dir_);
    auto storage = station::open_storage(place_.url());
    spool.put(batch_record(1));
    storage->store(batch_record(1));
    // A record the database holds already counts as delivered, so its file goes; otherwise it
    // would be tried again at each delivery.
    EXPECT_EQ(spool.deliver(*storage), 1U);
    EXPECT_EQ(spool.pending(), 0U);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 1);
    // Three steps for record 1 (2 + 1 % 5), not six: the second delivery added no child rows.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps"), counts_of(batch_record(1)).steps);
}

TEST_F(SpoolTest, AFileThatIsNoRecordIsSetAsideAndTheOthersDelivered) {
    station::Spool spool(spool_dir_);
    // The spool is constructed first because an ofstream creates no directory. This text stops in
    // the middle of a string, so it does not parse.
    std::ofstream(spool_dir_ / "torn.json") << R"({"run_id": "00000000-0000-4000-8000-0)";
    // This one parses but names no run, the other way a file can fail to be a record.
    std::ofstream(spool_dir_ / "no-id.json") << R"({"outcome": "PASS"})";
    spool.put(batch_record(3));
    // pending() counts the two bad files too; they are told apart at delivery.
    EXPECT_EQ(spool.pending(), 3U);
    auto storage = station::open_storage(place_.url());
    EXPECT_EQ(spool.deliver(*storage), 1U);
    EXPECT_EQ(spool.pending(), 0U);
    // Renamed rather than deleted: the content stays for a person to look at, and the new
    // extension takes it out of pending().
    EXPECT_TRUE(fs::exists(spool_dir_ / "torn.json.bad"));
    EXPECT_TRUE(fs::exists(spool_dir_ / "no-id.json.bad"));
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(SpoolTest, ARunIdNeverNamesAFileOutsideTheSpool) {
    station::Spool spool(spool_dir_);
    // Ids that would climb out, be absolute, need a subdirectory, hide the file or look already
    // escaped if used as file names unchanged.
    for (const char *id : {"../../escape", "/tmp/abs", "a/b", ".hidden", "%41"}) {
        json record = batch_record(1);
        record["run_id"] = id;
        spool.put(record);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.json"));
    // Five ids, five files: no two ids may end up with the same name, or one record would replace
    // another.
    EXPECT_EQ(record_files(spool_dir_), 5U);
    EXPECT_EQ(spool.pending(), 5U);
    for (const auto &entry : fs::directory_iterator(spool_dir_))
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    auto storage = station::open_storage(place_.url());
    EXPECT_EQ(spool.deliver(*storage), 5U);
    // The change made for the file name stays there: the database holds the run id as it was
    // given.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", {"../../escape"}), 1);
}

TEST_F(SpoolTest, TheTempFileOfADeadStationIsRemovedAndALiveOnesKept) {
    // Forking a child that ends at once gives a process id known to be dead. It uses _exit so that
    // the test program's exit handlers do not run twice, and waitpid reaps it, since a zombie
    // still holds its id.
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    fs::create_directories(spool_dir_);
    const fs::path stale = spool_dir_ / (".tmp-" + std::to_string(dead) + "-0-a.json");
    // The test's own process id stands for a station still writing: its temp file must not be
    // taken away.
    const fs::path live = spool_dir_ / (".tmp-" + std::to_string(::getpid()) + "-0-b.json");
    std::ofstream(stale) << "{";
    std::ofstream(live) << "{";
    // Constructing the spool does the clean-up, so both files have to be there before it.
    const station::Spool spool(spool_dir_);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    // The live temp file also ends in ".json", yet it is not a record that waits.
    EXPECT_EQ(spool.pending(), 0U);
}

TEST_F(SpoolTest, ARecordWithoutARunIdIsRefused) {
    station::Spool spool(spool_dir_);
    json record = batch_record(1);
    record.erase("run_id");
    EXPECT_THROW(spool.put(record), std::invalid_argument);
    record["run_id"] = "";
    EXPECT_THROW(spool.put(record), std::invalid_argument);
    // Both refusals come before anything is left in the spool: without a run id the file would
    // have no name.
    EXPECT_EQ(spool.pending(), 0U);
}

} // namespace
} // namespace storage_test
