// The station's files against the other programs and users of the PC: a
// database file replaced in the middle of a batch, the read-only commands on
// a path that holds no database, and the spool and database files under umask
// 0 with a real other user (nobody) trying to forge or remove records.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the program and waits for it with one limit of 120, shared by the station runs, the shell
// commands and the commands run as nobody.
board::Result program(const std::vector<std::string> &argv) {
    board::Spawned run(argv);
    return run.finish(120);
}

// A command as user nobody; its exit status.
int as_nobody(const std::string &shell) {
    // Changing user needs privilege, so the tests calling this must run as root. --clear-groups
    // drops the supplementary groups as well, which could otherwise still open a group-accessible
    // path. setpriv execs sh, so the status is that of the shell's last command.
    return program({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "sh",
                    "-c", shell})
        .status;
}

// Quotes a path for sh. Inside single quotes nothing is expanded, but the path itself must hold no
// single quote.
std::string shell_word(const std::string &path) {
    return "'" + path + "'";
}

// Permission bits with setuid, setgid and sticky kept, so comparing with 0700 also checks that
// those three are off. lstat describes a link itself, not its target. If it fails, the zeroed
// struct gives mode 0.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The umask for the programs a test starts, put back at its end.
class Umask {
  public:
    // umask() sets the new mask and returns the old one, which is how the value to restore is
    // obtained. The mask belongs to the whole process and children inherit it, so the object must
    // be alive when the station is started.
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

  private:
    mode_t saved_;
};

// A SQLite file of the test's own, through SQLite's C library.
class Sqlite {
  public:
    // By default a missing file is created. Passing SQLITE_OPEN_READONLY lets a check look at a
    // database without being able to create or change it.
    explicit Sqlite(const std::string &path,
                    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags, nullptr), SQLITE_OK) << path;
        // A lock held by another connection is waited for up to 10 seconds before a statement
        // fails as busy.
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite &) = delete;
    Sqlite &operator=(const Sqlite &) = delete;

    void exec(const std::string &sql) {
        char *message = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message != nullptr ? message : "");
        // SQLite allocates the message, so it goes back through SQLite's own free, which accepts
        // the null left by a successful call.
        sqlite3_free(message);
    }

    // Every row's first column as text; "error: ..." when the query fails.
    std::vector<std::string> column(const std::string &sql) {
        std::vector<std::string> values;
        sqlite3_stmt *statement = nullptr;
        // Errors come back as ordinary values, so a comparison with the expected rows fails and
        // prints the reason. A failed prepare leaves no statement to finalize.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            return {std::string("error: ") + sqlite3_errmsg(db_)};
        int rc = 0;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto *text = sqlite3_column_text(statement, 0);
            values.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
        }
        if (rc != SQLITE_DONE)
            values.push_back(std::string("error: ") + sqlite3_errmsg(db_));
        // The statement has to be finalized before the destructor runs, because sqlite3_close
        // refuses to close a connection that still has one.
        sqlite3_finalize(statement);
        return values;
    }

  private:
    sqlite3 *db_ = nullptr;
};

class StationFiles : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = fs::temp_directory_path() / "station-files-XXXXXX";
        // mkdtemp writes the chosen name over the six X's in place, so dir_ is taken from templ
        // afterwards. It creates the folder as 0700, which is why the mode is widened below.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // nobody must reach the spool to try it.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return (fs::path(dir_) / name).string(); }

    // Boards b01.. that pass, one at a time, through `command` (a script
    // taking DIR BOARD STATION HOW); `extra` holds more keys.
    std::string station_file(const std::vector<std::string> &boards, const std::string &extra = "",
                             const std::string &command = FAKE_BOARD) {
        // Each call overwrites station.toml, so a file must be used before the next is written.
        // json() supplies the quotes and escapes for the TOML strings. `extra` must end in a
        // newline, and it stands before the [[board]] tables because a key after a table header
        // would belong to that table. {board} and {station} are left for the station to fill in.
        std::ostringstream f;
        f << "station = \"st-files\"\nparallel = 1\ntimeout_s = 60\n"
          << extra << "database = \"sqlite:line.db\"\n"
          << "command = [" << json(command) << ", " << json(dir_)
          << ", \"{board}\", \"{station}\", \"PASS\"]\n";
        for (const auto &b : boards)
            f << "\n[[board]]\nid = " << json(b) << "\n";
        const std::string file = path("station.toml");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a station reads it.
        std::ofstream(file) << f.str();
        return file;
    }

    static board::Result station(const std::vector<std::string> &args) {
        std::vector<std::string> argv{MERROW_STATION};
        argv.insert(argv.end(), args.begin(), args.end());
        return program(argv);
    }

    // A server that is not there: records go to the spool.
    std::string away() const { return "postgresql:///line?host=" + path("no-server"); }

    // Parses one JSON object per output line. A board with no records must still give status 0 and
    // yields an empty vector, which tests use to show that a record was not stored.
    std::vector<json> history(const std::string &db, const std::string &board) {
        const board::Result r = station({"history", "--json", "--db", db, board});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> all;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            all.push_back(json::parse(line));
        return all;
    }

    // Compares just the last extension, so a file set aside as junk.json.bad counts as .bad and no
    // longer as a waiting record. The order is unspecified, and a spool folder that does not exist
    // throws.
    static std::vector<std::string> spooled(const std::string &spool, const char *ext = ".json") {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(spool))
            if (entry.path().extension() == ext)
                names.push_back(entry.path().string());
        return names;
    }

    std::string dir_;
};

TEST_F(StationFiles, AnotherSqliteFileMovedOntoTheDatabaseIsLeftAloneAndTheRecordsWait) {
    {
        Sqlite other(path("other.db"));
        other.exec("CREATE TABLE parts (name TEXT); INSERT INTO parts VALUES ('keep-me')");
    }
    // Before b03 runs, someone keeps the line's file under another name and
    // moves another database onto its path.
    const std::string board = path("replacing-board.sh");
    // The hard link keeps the line's original file reachable as kept.db while mv puts the other
    // database on its path. If either step fails the script exits with 9 before the fake board
    // runs. Otherwise exec passes the same arguments on.
    std::ofstream(board)
        << "#!/bin/sh\n"
        << "if [ \"$2\" = b03 ]; then\n"
        << "  ln \"$1/line.db\" \"$1/kept.db\" && mv \"$1/other.db\" \"$1/line.db\""
        << " || exit 9\nfi\nexec " << shell_word(FAKE_BOARD) << " \"$@\"\n";
    ASSERT_EQ(::chmod(board.c_str(), 0755), 0);

    const std::string spool = path("line.db.spool");
    const board::Result first =
        station({"run", "--json", station_file({"b01", "b02", "b03", "b04", "b05"}, "", board)});
    // The swap does not fail the batch. With parallel = 1 the boards run in turn: b01 and b02 are
    // stored before it, and b03, b04 and b05 make the three waiting records.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("3 records wait in " + spool), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("no longer the file"), std::string::npos) << first.err;
    EXPECT_EQ(spooled(spool).size(), 3U);

    // Both files back where they belong.
    fs::rename(path("line.db"), path("other.db"));
    // This must follow the move above. In the other order, kept.db would replace the parts
    // database still standing at line.db.
    fs::rename(path("kept.db"), path("line.db"));
    // Checks the row and also the list of tables, since a station that had set up its own tables
    // in the foreign file would show there even with the row intact.
    const auto untouched = [&] {
        Sqlite other(path("other.db"), SQLITE_OPEN_READONLY);
        EXPECT_EQ(other.column("SELECT name FROM parts"), std::vector<std::string>{"keep-me"});
        EXPECT_EQ(other.column("SELECT name FROM sqlite_master WHERE type = 'table'"),
                  std::vector<std::string>{"parts"});
    };
    untouched();

    // The next run delivers what waited into the line's own file.
    const board::Result second = station({"run", "--json", station_file({"b06"}, "", board)});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(spooled(spool).empty());
    // The first run printed a record for every board, including those that had to wait. Each is
    // matched by run_id to exactly one stored row, which rules out both loss and double delivery.
    std::istringstream shown(first.out);
    int records = 0;
    for (std::string line; std::getline(shown, line); ++records) {
        const json record = json::parse(line);
        const auto stored = history("sqlite:" + path("line.db"), record["board"]["id"]);
        ASSERT_EQ(stored.size(), 1U) << line;
        EXPECT_EQ(stored[0]["run_id"], record["run_id"]);
    }
    // Without this count, empty output would skip the loop and pass.
    EXPECT_EQ(records, 5);
    EXPECT_EQ(history("sqlite:" + path("line.db"), "b06").size(), 1U);
    untouched();
}

// The table of cases is built before any test has its folder, so "OUT" stands in args for the
// report path and each test replaces it in its own copy.
struct ReadOnly {
    const char *name;
    std::vector<std::string> args; // then --db DB
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on failure, so it
// must stay in the namespace of ReadOnly.
void PrintTo(const ReadOnly &c, std::ostream *os) {
    *os << c.name;
}

class StationReadOnly : public StationFiles, public testing::WithParamInterface<ReadOnly> {};

TEST_P(StationReadOnly, ADatabaseThatDoesNotExistIsRefusedAndNotCreated) {
    for (const std::string &db :
         std::vector<std::string>{path("nosuch.db"), "sqlite:" + path("nosuch.db")}) {
        std::vector<std::string> args = GetParam().args;
        for (auto &a : args)
            if (a == "OUT")
                a = path("report.html");
        args.insert(args.end(), {"--db", db});
        const board::Result r = station(args);
        // A missing database has to be an error that names the path. The "no run" check below
        // keeps it from being answered like a database that merely has no records.
        EXPECT_EQ(r.status, 3) << db << ": " << r.out << r.err;
        EXPECT_NE(r.err.find(path("nosuch.db")), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("no run"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(path("nosuch.db")));
        EXPECT_FALSE(fs::exists(path("report.html")));
    }
    // The default database, in a folder without one.
    std::string line = "cd " + shell_word(dir_) + " && exec " + shell_word(MERROW_STATION);
    for (std::string a : GetParam().args)
        line += " " + shell_word(a == "OUT" ? path("report.html") : a);
    // The shell is needed to change folder first, because without --db the default name is looked
    // up in the current one. The report path is absolute, so cd does not move it.
    const board::Result r = program({"sh", "-c", line});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("merrow-station.db"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("merrow-station.db")));
}

// Reading takes no write lock: a writer busy with the file holds no reader up.
TEST_P(StationReadOnly, AnswersWhileAnotherProgramHoldsTheWriteLock) {
    const board::Result run = station({"run", "--json", station_file({"b01"})});
    ASSERT_EQ(run.status, 0) << run.err;
    Sqlite writer(path("line.db"));
    // IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first write
    // and leave nothing to test against. It is held until the ROLLBACK, after the command has
    // answered.
    writer.exec("BEGIN IMMEDIATE");
    std::vector<std::string> args = GetParam().args;
    for (auto &a : args)
        if (a == "OUT")
            a = path("report.html");
    args.insert(args.end(), {"--db", path("line.db")});
    const board::Result r = station(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (args[0] == "history") {
        EXPECT_NE(r.out.find("st-files"), std::string::npos) << r.out;
    }
    writer.exec("ROLLBACK");
}

// args[0] is the subcommand, which the write-lock test compares with "history" to decide whether
// to look for the station's name.
const ReadOnly read_only_cases[] = {
    {"history", {"history", "b01"}},
    {"yield", {"yield"}},
    {"report", {"report", "--out", "OUT"}},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Commands, StationReadOnly, testing::ValuesIn(read_only_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StationFiles, UnderUmaskZeroNobodyCanNeitherForgeNorRemoveASpooledRecord) {
    const std::string spool = path("line.spool");
    {
        // Mask 0 removes no bits, so the modes checked below are those the programs asked for. The
        // block ends before the test writes files of its own, which get the usual mask again.
        const Umask open(0);
        const board::Result r =
            station({"run", "--json", "--db", away(), "--spool", spool, station_file({"b01"})});
        EXPECT_EQ(r.status, 0) << r.err;
        const board::Result created = station({"run", "--json", station_file({"b02"})});
        EXPECT_EQ(created.status, 0) << created.err;
    }
    EXPECT_EQ(mode_of(spool), 0700U);
    const auto files = spooled(spool);
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(mode_of(files[0]), 0600U);
    // SQLite may remove the -wal and -shm files when the last connection closes, so each mode is
    // checked just where the file exists.
    for (const char *name : {"line.db", "line.db-wal", "line.db-shm"})
        if (fs::exists(path(name))) {
            EXPECT_EQ(mode_of(path(name)), 0600U) << name;
        }

    // nobody's forgery: the real record under another name.
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json forged = json::parse(text);
    // A new run_id and board id make the forgery a separate record, one that would show up in the
    // history under its own board if it were ever delivered.
    forged["run_id"] = "00000000-0000-4000-8000-000000000042";
    forged["board"]["id"] = "SN-FORGED-42";
    std::ofstream(path("forged.json")) << forged.dump() << "\n";
    EXPECT_NE(
        as_nobody("cp " + shell_word(path("forged.json")) + " " + shell_word(spool + "/f.json")),
        0);
    // rm -f ignores files that do not exist, but it still returns nonzero when permission is
    // denied.
    EXPECT_NE(as_nobody("rm -f " + shell_word(files[0])), 0);
    EXPECT_NE(as_nobody("cat " + shell_word(files[0])), 0);

    // This run uses the same spool with the reachable line.db, so b01's waiting record is
    // delivered there. Any forged file in the spool would have had the same chance.
    const board::Result back = station({"run", "--json", "--spool", spool, station_file({"b03"})});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(history("sqlite:" + path("line.db"), "b01").size(), 1U);
    EXPECT_TRUE(history("sqlite:" + path("line.db"), "SN-FORGED-42").empty());
}

struct BadDir {
    const char *name;
    unsigned mode;
    bool nobodys;
};

void PrintTo(const BadDir &c, std::ostream *os) {
    *os << c.name;
}

class StationSpoolDir : public StationFiles, public testing::WithParamInterface<BadDir> {};

TEST_P(StationSpoolDir, ASpoolOthersCouldWriteIsRefusedBeforeAnyBoardRuns) {
    const std::string spool = path("line.spool");
    ASSERT_TRUE(fs::create_directory(spool));
    // Set explicitly because the mode given at creation is cut by the umask: under 0022, a
    // requested 0777 would end up as 0755.
    ASSERT_EQ(::chmod(spool.c_str(), GetParam().mode), 0);
    if (GetParam().nobodys) {
        // Giving a folder to another user needs root. The mode stays 0700 in this case, so the
        // owner alone has to cause the refusal.
        ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
    }
    const board::Result r =
        station({"run", "--json", "--db", away(), "--spool", spool, station_file({"b01"})});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(spool), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The fake board leaves this file when it runs, so its absence, together with the empty
    // output, shows that the refusal came before the batch.
    EXPECT_FALSE(fs::exists(path("b01.attempts"))) << "a board ran";
    EXPECT_TRUE(spooled(spool).empty());
}

// Measured against the group and other write bits, 0022, mode 0770 leaves 0020 and 0703 leaves
// 0002. The latter grants others write and search but no read, so a check for readable folders
// would miss it. 0700 leaves 0.
const BadDir bad_dirs[] = {
    {"nobodys", 0700, true},
    {"world_writable", 0777, false},
    {"group_writable", 0770, false},
    {"others_write_only", 0703, false},
};

INSTANTIATE_TEST_SUITE_P(Dirs, StationSpoolDir, testing::ValuesIn(bad_dirs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StationFiles, ASpoolFileThatCannotBeReadIsSetAsideNamedAndAnError) {
    const std::string spool = path("line.spool");
    const board::Result r =
        station({"run", "--json", "--db", away(), "--spool", spool, station_file({"b01"})});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto files = spooled(spool);
    ASSERT_EQ(files.size(), 1U);
    // A whole record outside, reached through a link; a file that is no JSON.
    fs::rename(files[0], path("outside.json"));
    // The link's target is a valid record that would parse, so here it is the link itself that
    // must be turned away. junk.json covers the opposite case, a regular file with unusable
    // content.
    fs::create_symlink(path("outside.json"), spool + "/linked.json");
    std::ofstream(spool + "/junk.json") << "not a record\n";

    const board::Result next = station({"run", "--json", "--spool", spool, station_file({"b02"})});
    // Status 3 reports the files set aside, yet the batch still runs: b02 is stored, as the last
    // check shows.
    EXPECT_EQ(next.status, 3) << next.err;
    for (const char *name : {"linked.json.bad", "junk.json.bad"}) {
        EXPECT_NE(next.err.find(spool + "/" + name), std::string::npos) << next.err;
        // symlink_status looks at the link itself, so this confirms that the link was renamed,
        // whatever its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(spool + "/" + name))) << name;
    }
    EXPECT_TRUE(history("sqlite:" + path("line.db"), "b01").empty());
    EXPECT_EQ(history("sqlite:" + path("line.db"), "b02").size(), 1U);
}

TEST_F(StationFiles, TheReportFollowsTheUmask) {
    const board::Result run = station({"run", "--json", station_file({"b01"})});
    ASSERT_EQ(run.status, 0) << run.err;
    // The expected mode is 0666 with the mask's bits removed: 0027 clears group write and
    // everything for others, giving 0640.
    for (const auto &[mask, mode] : {std::pair{0000U, 0666U}, {0027U, 0640U}, {0077U, 0600U}}) {
        const Umask set(mask);
        // to_string prints decimal, so mask 0027 gives report-23.html. A separate name per mask
        // makes every run create its file, which is when the umask applies.
        const std::string out = path("report-" + std::to_string(mask) + ".html");
        const board::Result r = station({"report", "--db", path("line.db"), "--out", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(out), mode) << "umask " << mask;
    }
}

} // namespace
