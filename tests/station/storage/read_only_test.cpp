// The readers' way in, on both engines: it never creates, migrates or
// writes, and refuses a place that holds no station records.
#include <gtest/gtest.h>

#include <filesystem>

#include "station/storage/postgres_database.h"
#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

namespace fs = std::filesystem;

// One place for each test, with nothing in it until the test itself opens a writing storage.
class ReadOnlyTest : public ::testing::TestWithParam<Engine> {
  protected:
    // The number of tables shows whether a reader created or migrated anything. SQLite lists them
    // in sqlite_master, PostgreSQL in information_schema, there limited to the public schema.
    std::int64_t tables() const {
        return GetParam() == Engine::sqlite
                   ? place_.count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")
                   : place_.count("SELECT COUNT(*) FROM information_schema.tables "
                                  "WHERE table_schema = 'public'");
    }

    // SQLite takes a bare path, so the seven characters of "sqlite:" are cut off; PostgreSQL takes
    // the URL whole.
    std::unique_ptr<station::db::Database> engine_read_only() const {
        const std::string &url = place_.url();
        return GetParam() == Engine::sqlite ? station::db::open_sqlite_read_only(url.substr(7))
                                            : station::db::open_postgres_read_only(url);
    }

    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
};

TEST_P(ReadOnlyTest, APlaceWithoutTheStationsRecordsIsRefusedAndLeftAsItWas) {
    EXPECT_THROW(station::open_storage_read_only(place_.url()), station::StorageError);
    if (GetParam() == Engine::sqlite) {
        // SQLite would by default create a missing file when it opens it, so the file itself must
        // be absent.
        EXPECT_FALSE(fs::exists(place_.url().substr(7)));
        return;
    }
    EXPECT_EQ(tables(), 0);
}

TEST_P(ReadOnlyTest, ReadsWhatIsStoredAndCannotWrite) {
    RunSpec run;
    run.id = run_id(1);
    run.board = "ro-1";
    // The writing storage is a temporary and closed at the end of this statement, before a reader
    // opens.
    station::open_storage(place_.url())->store(make_record(run));
    const std::int64_t before = tables();

    const auto history = oldest_first(*station::open_storage_read_only(place_.url()), "ro-1");
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0]["run_id"], run_id(1));

    // Raw statements on the engine's own connection: the refusal must come from there, not from a
    // Storage that merely offers no write.
    const auto db = engine_read_only();
    EXPECT_THROW(db->script("CREATE TABLE intruder (x TEXT)"), station::StorageError);
    EXPECT_THROW(db->execute("DELETE FROM runs", {}), station::StorageError);
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlyTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql), engine_name);

} // namespace
} // namespace storage_test
