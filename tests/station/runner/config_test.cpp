// The station file: a whole file read with its defaults and paths, every kind
// of bad file refused with the line that is wrong, and the command's template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "station/runner/config.h"

namespace {

using station::read_station_file;

// Puts a file of the given name in the test's temporary folder and returns its path. The unnamed
// stream closes at the end of its statement, so the text is on disk before a caller reads it. A
// second call with the same name overwrites the first file, so tests that need different contents
// use different names.
std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Follows one file from its text to a finished command: first the fields as read, then the
// argument list for the second board, then which ids the template hands on. The later checks work
// on the same parsed file.
TEST(StationFile, AWholeFileIsReadWithItsPathsMadeRelativeToIt) {
    const std::string path = write_file("whole.toml", R"(station = "st-1"
limits = "limits.toml"
limits_on_stdin = true
plugin_build_id = "0a1b2c3d"
plugin_package_version = "0.1-2"
host_version = "0.1"
parallel = 4
timeout_s = 2.5
retries = 1
database = "sqlite:line.db"
spool = "line.spool"
command = ["sh", "--", "morve-host", "--station", "{station}", "--board-id", "{board}",
           "--limits", "{limits}", "air={air}", "{{literal}}"]

[[board]]
id = "b01"
air = "dual_band"

[[board]]
id = "b02"
air = "2ghz_only"
timeout_s = 7
)");
    std::string error;
    const auto file = read_station_file(path, error);
    ASSERT_TRUE(file) << error;
    const std::string dir = testing::TempDir();
    EXPECT_EQ(file->station, "st-1");
    // The file says only limits.toml, so the path is joined to the station file's folder, not to
    // the working directory. This test does not write a limits file.
    EXPECT_EQ(file->limits,
              (std::filesystem::path(dir) / "limits.toml").lexically_normal().string());
    EXPECT_EQ(file->parallel, 4);
    EXPECT_DOUBLE_EQ(file->timeout_s, 2.5);
    EXPECT_EQ(file->retries, 1);
    // The sqlite: prefix stays in front and only the part after it is resolved against the station
    // file's folder.
    EXPECT_EQ(file->database,
              "sqlite:" + (std::filesystem::path(dir) / "line.db").lexically_normal().string());
    ASSERT_EQ(file->boards.size(), 2U);
    EXPECT_EQ(file->boards[1].id, "b02");
    // The first board sets no time-out, so its own value stays empty rather than being filled with
    // the file's 2.5. The second board's 7 is held beside the file's value and does not replace
    // it.
    EXPECT_FALSE(file->boards[0].timeout_s);
    EXPECT_EQ(file->boards[1].timeout_s, 7);
    EXPECT_EQ(file->boards[1].fields.count("timeout_s"), 0U) << "a time-out is no template field";

    // Expanded for the second board: {board} becomes b02, {air} becomes 2ghz_only from that
    // board's own field, and the doubled braces around literal come out as single ones.
    const auto argv = station::expand_command(*file, file->boards[1], error);
    ASSERT_TRUE(argv) << error;
    EXPECT_EQ(*argv, (std::vector<std::string>{"sh", "--", "morve-host", "--station", "st-1",
                                               "--board-id", "b02", "--limits", *file->limits,
                                               "air=2ghz_only", "{literal}"}));
    // This command has no {run_id} word, while {station} and {board} both occur in it, so only the
    // first of these three is false.
    EXPECT_FALSE(station::handed_ids(*file).run_id);
    EXPECT_TRUE(station::handed_ids(*file).station);
    EXPECT_TRUE(station::handed_ids(*file).board);
    // The release as written; the limits handed as {limits} or on standard input.
    EXPECT_EQ(file->plugin_build_id, "0a1b2c3d");
    EXPECT_EQ(file->plugin_package_version, "0.1-2");
    EXPECT_EQ(file->host_version, "0.1");
    EXPECT_TRUE(file->limits_on_stdin);
    // A changeable copy, so that the two ways of handing over limits can be switched one at a
    // time: both on, {limits} alone, neither, and standard input alone.
    station::StationFile other = *file;
    EXPECT_TRUE(station::handed_ids(other).limits);
    other.limits_on_stdin = false;
    EXPECT_TRUE(station::handed_ids(other).limits);
    // Doubled braces are plain text, so this command no longer hands the limits over. With
    // standard input also off from the step before, nothing does.
    other.command = {"sh", "{{limits}}"};
    EXPECT_FALSE(station::handed_ids(other).limits);
    other.limits_on_stdin = true;
    EXPECT_TRUE(station::handed_ids(other).limits);
}

// The attempt's own words, and which ids a template hands ("{{board}}" is text).
TEST(StationFile, TheAttemptsRunIdAndNumberAreHandedWhereAsked) {
    const std::string path = write_file("ids.toml", R"(station = "st-1"
command = ["sh", "--run-id", "{run_id}", "--attempt", "{attempt}", "{{board}}", "{{station}}"]
[[board]]
id = "b01"
)");
    std::string error;
    const auto file = read_station_file(path, error);
    ASSERT_TRUE(file) << error;
    // The last argument carries the attempt's run id and its number. The number 3 becomes the word
    // "3" in the argument list.
    const auto argv = station::expand_command(*file, file->boards[0], error,
                                              {"0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c", 3});
    ASSERT_TRUE(argv) << error;
    EXPECT_EQ(*argv,
              (std::vector<std::string>{"sh", "--run-id", "0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c",
                                        "--attempt", "3", "{board}", "{station}"}));
    // Both {{board}} and {{station}} appear in the command, but only as escaped text, so neither
    // counts as handed. A plain search for the names would get this wrong.
    const station::HandedIds handed = station::handed_ids(*file);
    EXPECT_TRUE(handed.run_id);
    EXPECT_FALSE(handed.board);
    EXPECT_FALSE(handed.station);
}

// Only a station, a command and one board with an id are given; this is the smallest file these
// tests expect to be accepted.
TEST(StationFile, WhatIsLeftOutTakesItsDefault) {
    const std::string path = write_file("least.toml", R"(station = "st-2"
command = ["sh", "{board}"]
[[board]]
id = "b01"
)");
    std::string error;
    const auto file = read_station_file(path, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->parallel, 1);
    EXPECT_DOUBLE_EQ(file->timeout_s, 120);
    EXPECT_EQ(file->retries, 0);
    EXPECT_FALSE(file->limits);
    EXPECT_FALSE(file->limits_on_stdin);
    EXPECT_FALSE(file->plugin_build_id);
    EXPECT_FALSE(file->database);
    // An SQLite database gets its spool beside the database file. A server's URL has no local file
    // to sit beside, so the spool is named after the station file instead.
    EXPECT_EQ(station::default_spool("sqlite:/var/lib/line.db", path), "/var/lib/line.db.spool");
    EXPECT_EQ(station::default_spool("postgresql://line/db", path), path + ".spool");
}

// One refused file: its text, the line the error must name, and words the error must contain.
struct Bad {
    const char *name;
    const char *text;
    int line;
    // Matched as a part of the message, so it may stop short of the full wording. An empty reason
    // matches every message and leaves only the path and the line checked.
    const char *reason;
};

// Each file is good but for one thing, at the line given.
void PrintTo(const Bad &c, std::ostream *os) {
    *os << c.name;
}

const Bad bad_files[] = {
    {"not_toml", "station = \"st\"\ncommand = [\"x\"\n[[board]]\nid = \"b\"\n", 3, ""},
    {"unknown_key", "station = \"st\"\ncommand = [\"x\"]\nparalel = 2\n[[board]]\nid = \"b\"\n", 3,
     "unknown key paralel"},
    {"no_station", "command = [\"x\"]\n[[board]]\nid = \"b\"\n", 1, "no station"},
    {"station_not_text", "station = 5\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\n", 1,
     "station must be a string"},
    {"parallel_zero", "station = \"st\"\nparallel = 0\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\n",
     2, "parallel must be from 1"},
    {"timeout_negative",
     "station = \"st\"\ncommand = [\"x\"]\ntimeout_s = -1\n[[board]]\nid = \"b\"\n", 3,
     "timeout_s must be more than 0"},
    {"retries_text",
     "station = \"st\"\ncommand = [\"x\"]\nretries = \"1\"\n[[board]]\nid = \"b\"\n", 3,
     "retries must be a whole number"},
    {"command_text",
     "station = \"st\"\ncommand = \"board-run morve-host\"\n[[board]]\nid = \"b\"\n", 2,
     "command must be an array"},
    {"command_empty", "station = \"st\"\ncommand = []\n[[board]]\nid = \"b\"\n", 2,
     "command must name a program"},
    {"command_word_number", "station = \"st\"\ncommand = [\"x\",\n  3]\n[[board]]\nid = \"b\"\n", 3,
     "every word of command must be a string"},
    {"no_command", "station = \"st\"\n[[board]]\nid = \"b\"\n", 1, "no command"},
    {"no_board", "station = \"st\"\ncommand = [\"x\"]\n", 1, "no board"},
    {"board_without_id", "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nair = \"a\"\n", 3,
     "board has no id"},
    {"board_twice",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\n[[board]]\nid = \"b\"\n", 6,
     "board b is named twice"},
    {"board_field_number", "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nslot = 4\n",
     5, "board field slot must be a string"},
    {"board_timeout_text",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\ntimeout_s = \"5\"\n", 5,
     "board timeout_s must be a number"},
    {"board_field_hides_station",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nstation = \"other\"\n", 5,
     "would hide {station}"},
    {"board_field_hides_run_id",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nrun_id = \"r\"\n", 5,
     "would hide {run_id}"},
    {"template_field_missing",
     "station = \"st\"\n\ncommand = [\"x\", \"{air}\"]\n[[board]]\nid = \"b\"\n", 3,
     "board b has no field {air}"},
    {"template_limits_missing",
     "station = \"st\"\ncommand = [\"x\", \"--limits\", \"{limits}\"]\n[[board]]\nid = \"b\"\n", 2,
     "the file names no limits"},
    {"limits_on_stdin_without_limits",
     "station = \"st\"\ncommand = [\"x\"]\nlimits_on_stdin = true\n[[board]]\nid = \"b\"\n", 3,
     "limits_on_stdin but the file names no limits"},
    {"limits_on_stdin_text",
     "station = \"st\"\nlimits = \"l.toml\"\nlimits_on_stdin = \"yes\"\ncommand = [\"x\"]\n"
     "[[board]]\nid = \"b\"\n",
     3, "limits_on_stdin must be true or false"},
    {"build_id_in_upper_case",
     "station = \"st\"\nplugin_build_id = \"AB01\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\n", 2,
     "plugin_build_id must be a build ID in lower-case hex"},
    {"build_id_half_a_byte",
     "station = \"st\"\nplugin_build_id = \"ab0\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\n", 2,
     "plugin_build_id must be a build ID"},
    {"host_version_empty",
     "station = \"st\"\ncommand = [\"x\"]\nhost_version = \"\"\n[[board]]\nid = \"b\"\n", 3,
     "host_version must not be empty"},
    {"template_unclosed",
     "station = \"st\"\ncommand = [\"x\", \"{board\"]\n[[board]]\nid = \"b\"\n", 2, "unclosed {"},
    {"template_lone_brace", "station = \"st\"\ncommand = [\"x}\"]\n[[board]]\nid = \"b\"\n", 2,
     "lone }"},
    // What would reach ssh's own command line as an option.
    {"ssh_host_an_option",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"-oProxyCommand=x\"\n", 5,
     "board host must not start with -"},
    {"ssh_host_two_words",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"10.0.0.2 -v\"\n", 5,
     "board host holds a character"},
    {"ssh_user_an_option",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"h\"\nuser = \"-l\"\n", 6,
     "board user must not start with -"},
    {"ssh_port_out_of_range",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"h\"\nport = 65536\n", 6,
     "board port must be from 1 to 65535"},
    {"ssh_port_text_not_a_number",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"h\"\nport = \"22 -v\"\n",
     6, "board port must be from 1 to 65535"},
    {"ssh_board_without_ssh_table",
     "station = \"st\"\ncommand = [\"x\"]\n[[board]]\nid = \"b\"\nhost = \"h\"\n", 1,
     "board b has a host, but the file has no [ssh]"},
    {"ssh_without_key",
     "station = \"st\"\ncommand = [\"x\"]\n[ssh]\nknown_hosts = \"k\"\n[[board]]\nid = \"b\"\n", 3,
     "ssh has no key"},
    {"ssh_unknown_key",
     "station = \"st\"\ncommand = [\"x\"]\n[ssh]\nkey = \"k\"\nknown_host = \"k\"\n[[board]]\nid = "
     "\"b\"\n",
     5, "unknown key ssh.known_host"},
    {"ssh_key_unreadable",
     "station = \"st\"\ncommand = [\"x\"]\n[ssh]\nkey = \"no-such-key\"\nknown_hosts = "
     "\"k\"\n[[board]]\nid = \"b\"\n",
     3, "no-such-key: No such file or directory"},
};

class BadStationFile : public testing::TestWithParam<Bad> {};

// The error must begin with path:line: and hold the reason somewhere after it, which is the form
// the station shows for a bad file.
TEST_P(BadStationFile, IsRefusedWithItsLineAndReason) {
    const Bad &bad = GetParam();
    // The case's name is also its file name, so each case reads a file of its own as long as the
    // names differ.
    const std::string path = write_file(std::string(bad.name) + ".toml", bad.text);
    std::string error;
    EXPECT_FALSE(read_station_file(path, error));
    const std::string where = path + ":" + std::to_string(bad.line) + ": ";
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(error.rfind(where, 0), 0U) << error;
    EXPECT_NE(error.find(bad.reason), std::string::npos) << error;
}

// The case's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(Kinds, BadStationFile, testing::ValuesIn(bad_files),
                         [](const auto &info) { return std::string(info.param.name); });

// The program of every board's command is looked up as execvp will, once
// the board's fields are in: one that cannot run is refused at the
// command's line. PATH is the test's own folders.
struct Program {
    const char *name;
    // TOML source with its own quotes, pasted in as the first word of the command array.
    const char *command; // {dir}: a folder of the test's
    // When empty, no tool field is written to the board at all.
    const char *tool;    // the board's {tool}
    // May hold {dir} too; it is filled in before the message is compared.
    const char *reason;  // "" when the file is good
};

void PrintTo(const Program &c, std::ostream *os) {
    *os << c.name;
}

// PATH is first, then bin. For "both", first/both has no execute bit and bin/both has, so the
// search goes on and the file is good. For "plain", the one match in PATH is first/plain, which
// cannot run, so the message differs from that for a name not found at all.
const Program programs[] = {
    {"not_in_path", "\"nosuchprog\"", "", "no program nosuchprog in PATH"},
    {"path_that_is_not_there", "\"{dir}/gone/prog\"", "", "cannot run {dir}/gone/prog: No such"},
    {"file_that_is_not_executable", "\"{dir}/plain\"", "", "cannot run {dir}/plain: Permission"},
    {"folder", "\"{dir}/bin\"", "", "cannot run {dir}/bin: Permission"},
    {"only_not_executable_in_path", "\"plain\"", "", "plain: found in PATH but not executable"},
    {"board_field_names_no_program", "\"{tool}\"", "nosuchtool", "no program nosuchtool in PATH"},
    {"in_path", "\"tool\"", "", ""},
    // execvp goes on past a file it may not run.
    {"in_path_after_one_that_cannot_run", "\"both\"", "", ""},
    {"board_field_names_a_program", "\"{tool}\"", "tool", ""},
    {"path_of_a_script", "\"{dir}/bin/tool\"", "", ""},
};

// Builds a small folder tree with runnable and plain files and points PATH at it for the length of
// one test.
class StationFileProgram : public testing::TestWithParam<Program> {
  protected:
    // PATH belongs to the whole process, so it is saved here and put back in TearDown; otherwise
    // later tests in this process would look up their programs in these folders.
    void SetUp() override {
        dir_ = testing::TempDir() + "programs";
        std::filesystem::create_directories(dir_ + "/bin");
        std::filesystem::create_directories(dir_ + "/first");
        auto make = [](const std::string &path, std::filesystem::perms perms) {
            // The stream is closed before the permissions are set. They replace the file's mode
            // outright, so the umask has no say in whether a file can run.
            std::ofstream(path) << "#!/bin/sh\n";
            std::filesystem::permissions(path, perms);
        };
        const auto exec = std::filesystem::perms::owner_all;
        // No execute bit for anyone, so even root, who passes most permission checks, may not run
        // these files.
        const auto plain = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        make(dir_ + "/bin/tool", exec);
        make(dir_ + "/plain", plain);
        make(dir_ + "/first/plain", plain);
        make(dir_ + "/first/both", plain);
        make(dir_ + "/bin/both", exec);
        const char *old = std::getenv("PATH");
        // Copied before setenv is called, because the pointer from getenv may no longer hold the
        // old value after that. A null pointer, for no PATH at all, is kept as empty text.
        old_path_ = old != nullptr ? old : "";
        // The order matters: first must come before bin, or the case of a runnable file behind one
        // that cannot run would find the runnable one at once and show nothing.
        setenv("PATH", (dir_ + "/first:" + dir_ + "/bin").c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

    std::string with_dir(std::string text) const {
        // Replaces every {dir}, starting again from the front each time. It ends because the
        // folder's own path does not contain {dir}; the 5 is the length of that mark.
        for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
            text.replace(at, 5, dir_);
        return text;
    }

    std::string dir_, old_path_;
};

TEST_P(StationFileProgram, OneThatCannotRunIsRefusedAtTheCommandsLine) {
    const Program &c = GetParam();
    std::string text = "station = \"st\"\n\ncommand = [" + with_dir(c.command) +
                       ", \"{board}\"]\n[[board]]\nid = \"b01\"\n";
    if (*c.tool != '\0')
        text += "tool = \"" + std::string(c.tool) + "\"\n";
    const std::string path = write_file(std::string(c.name) + ".toml", text);
    std::string error;
    const auto file = read_station_file(path, error);
    // A good case needs only to be read without error, so it leaves before the checks on the
    // message.
    if (*c.reason == '\0') {
        EXPECT_TRUE(file) << error;
        return;
    }
    EXPECT_FALSE(file);
    EXPECT_EQ(error.rfind(path + ":3: command: ", 0), 0U) << error;
    EXPECT_NE(error.find(with_dir(c.reason)), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StationFileProgram, testing::ValuesIn(programs),
                         [](const auto &info) { return std::string(info.param.name); });

// With no file there is no line to blame, so only the path and a colon are expected at the start
// of the error.
TEST(StationFile, AFileThatCannotBeReadIsNamed) {
    std::string error;
    const std::string path = testing::TempDir() + "no-such-station.toml";
    EXPECT_FALSE(read_station_file(path, error));
    EXPECT_EQ(error.rfind(path + ":", 0), 0U) << error;
}

// A server's URL comes back unchanged. A bare path is taken as SQLite and gains the prefix,
// ../db/line.db seen from /etc/line becomes /etc/db/line.db, and an absolute path stays as it is.
TEST(StationFile, DatabaseUrlsOfServersAreKeptAndSqlitePathsResolved) {
    EXPECT_EQ(station::resolve_database("postgresql://u@/db?host=/run/pg", "/etc/line"),
              "postgresql://u@/db?host=/run/pg");
    EXPECT_EQ(station::resolve_database("line.db", "/etc/line"), "sqlite:/etc/line/line.db");
    EXPECT_EQ(station::resolve_database("sqlite:../db/line.db", "/etc/line"),
              "sqlite:/etc/db/line.db");
    EXPECT_EQ(station::resolve_database("sqlite:/var/line.db", "/etc/line"), "sqlite:/var/line.db");
}

} // namespace

// The command names a program that is not on this machine, yet the file is accepted, because its
// board has a host and the program is to run over there.
TEST(StationFile, BoardsOverSshTakeTheSshTableAndTheirCommandIsNotLookedUpHere) {
    // The key has to exist before the station file is read: a key that cannot be opened makes the
    // whole file bad, as the case ssh_key_unreadable shows.
    write_file("station_key", "key\n");
    write_file("known_hosts", "h ssh-ed25519 AAAA\n");
    const std::string path = write_file("ssh.toml", R"(station = "st-1"
command = ["only-on-the-board", "{board}"]

[ssh]
key = "station_key"
known_hosts = "known_hosts"
alive_count = 5

[[board]]
id = "b01"
host = "10.0.0.2"
port = 2222
user = "root"
)");
    std::string error;
    const auto file = read_station_file(path, error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->ssh);
    const std::string dir = std::filesystem::path(path).parent_path().string();
    EXPECT_EQ(file->ssh->key, dir + "/station_key");
    EXPECT_EQ(file->ssh->known_hosts, dir + "/known_hosts");
    // The connect time-out and the alive interval are not in the file, so 5 and 2 are defaults;
    // the alive count of 5 is the one written there.
    EXPECT_EQ(file->ssh->connect_timeout_s, 5);
    EXPECT_EQ(file->ssh->alive_interval_s, 2);
    EXPECT_EQ(file->ssh->alive_count, 5);
    ASSERT_EQ(file->boards.size(), 1U);
    EXPECT_TRUE(file->boards[0].over_ssh());
    // Written as a number in the file but kept as text among the board's fields, the same form as
    // the other fields a template can use.
    EXPECT_EQ(file->boards[0].fields.at("port"), "2222");
}

// The manual's example is a station file a line can start from: read as it
// stands, with its keys and limits beside it.
TEST(StationFile, TheManualsExampleOverSshIsAWholeStationFile) {
    std::ifstream in(MERROW_MANUAL);
    std::string line, text;
    // Two switches walk through the manual: the first turns on at the EXAMPLE heading, the second
    // at the first .nf after it. Lines are gathered from there to .fi, so .nf blocks in earlier
    // sections are passed over and only the first block of the example counts.
    bool example = false, block = false;
    while (std::getline(in, line)) {
        if (line == ".SH EXAMPLE")
            example = true;
        else if (example && line == ".nf")
            block = true;
        else if (block && line == ".fi")
            break;
        else if (block)
            text += line + "\n";
    }
    // Stops here if the heading or the block was not found, so a renamed section shows up as a
    // missing example and not as a bad station file.
    ASSERT_FALSE(text.empty()) << "no example in " << MERROW_MANUAL;
    // In manual source a hyphen is written \-, so the backslash is dropped: \-\-station becomes
    // --station. Each pass removes one, so the loop ends. No other escape is undone, and one in
    // the example would reach the TOML reader as it stands.
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.erase(at, 1);
    // A folder of its own, laid out as the example expects. The file names below must match the
    // ones in the manual, so a change to the example's paths needs the same change here.
    const std::filesystem::path dir = testing::TempDir() + "manual-example";
    std::filesystem::create_directories(dir / "keys");
    std::ofstream(dir / "keys/station_ed25519") << "key\n";
    std::ofstream(dir / "keys/known_hosts") << "10.20.3.11 ssh-ed25519 AAAA\n";
    std::ofstream(dir / "limits.toml") << "[bands]\nrequired = [\"2.4\", \"5\"]\n";
    std::ofstream(dir / "station.toml") << text;
    std::string error;
    const auto file = read_station_file(dir / "station.toml", error);
    ASSERT_TRUE(file) << error << "\n" << text;
    ASSERT_TRUE(file->ssh);
    EXPECT_EQ(file->ssh->key, (dir / "keys/station_ed25519").string());
    // Required before the fourth board is read by its index below.
    ASSERT_EQ(file->boards.size(), 4U);
    for (const auto &board : file->boards)
        EXPECT_TRUE(board.over_ssh()) << board.id;
    EXPECT_EQ(file->boards[3].fields.at("port"), "2222");
}
