// Files written durably and read whole, in a directory of the test's own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/read_whole.h"
#include "files/write_durable.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory, made in SetUp and removed with its contents in TearDown, so
// entries() counts just what the test and the code under it left behind. put() writes with a plain
// stream, which keeps the starting content independent of the writer being tested.
class Dir : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ takes the
        // name only once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "merrow-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    [[nodiscard]] std::string path(const char *name) const { return (dir_ / name).string(); }
    // Counts the top level only: a subdirectory is one entry whatever it holds. Names that begin
    // with a dot count too, so a leftover ".tmp-" file shows up.
    [[nodiscard]] std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    static void put(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string got(const std::string &path) {
        std::string text;
        // EXPECT rather than ASSERT, because a fatal assertion can't return from a function that
        // yields a value.
        EXPECT_EQ(files::read_whole(path, text), 0) << path;
        return text;
    }

    // What `write` returns under a file size limit that makes write() fail
    // part way, as a full disk would.
    template <typename Write> static int under_small_limit(Write write) {
        rlimit old_limit{};
        if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0)
            return -1;
        rlimit small = old_limit;
        // Only the soft limit drops. The hard limit stays as it was, so an unprivileged process
        // can raise the soft one again afterwards.
        small.rlim_cur = 4096;
        // Going over the limit raises SIGXFSZ, which kills the process by default. With it
        // ignored, write() returns EFBIG instead: of 100000 bytes the first 4096 fit and the rest
        // fail.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &small) != 0)
            return -1;
        const int err = write();
        // The limit goes back before the handler does, so the default action isn't in force while
        // the small limit still holds.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        std::signal(SIGXFSZ, old_handler);
        return err;
    }

    fs::path dir_;
};

using WriteDurable = Dir;

// Dir already brings testing::Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class WriteDurableMode : public Dir, public testing::WithParamInterface<mode_t> {};

TEST_P(WriteDurableMode, IsTheWholeTextOfTheModeAskedWithNoTemporaryLeft) {
    const std::string file = path("record.json");
    // Much longer than the new text, so writing over the old file without truncating it would
    // leave x's at the end.
    put(file, std::string(100000, 'x'));
    // A umask that would take every bit the mode asks for plays no part.
    const mode_t old_mask = umask(0777);
    const int err = files::write_durable(file, "{\"whole\":true}\n", GetParam());
    // The mask belongs to the whole process, so it is restored before the first ASSERT, which
    // could leave the test early.
    umask(old_mask);
    ASSERT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(got(file), "{\"whole\":true}\n");
    struct stat st {};
    // lstat doesn't follow links, so a link left at the path would fail the regular file check.
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, GetParam());
    EXPECT_EQ(entries(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteDurableMode, testing::Values(0600, 0644, 0640, 0666));

TEST_F(WriteDurable, AFailedRenameLeavesTheOldFileAndNoTemporary) {
    const std::string file = path("report.html");
    put(file, "old");
    // A directory in the file's place: nothing can be renamed over it.
    fs::create_directories(dir_ / "blocked.html" / "inside");
    EXPECT_NE(files::write_durable(path("blocked.html"), "new", 0644), 0);
    EXPECT_EQ(files::write_durable(path("missing/report.html"), "new", 0644), ENOENT);
    EXPECT_EQ(got(file), "old");
    // report.html and the blocked.html directory; a temporary left by either failed write would
    // make three.
    EXPECT_EQ(entries(), 2U);
}

TEST_F(WriteDurable, AWriteThatFailsHalfWayLeavesTheOldFileAndNoTemporary) {
    const std::string file = path("spool.json");
    put(file, "old");
    EXPECT_EQ(under_small_limit(
                  [&] { return files::write_durable(file, std::string(100000, 'n'), 0600); }),
              EFBIG);
    EXPECT_EQ(got(file), "old");
    EXPECT_EQ(entries(), 1U);
}

// Piece by piece: nothing is at the path before the commit, a writer given
// up leaves nothing, and a failed piece keeps failing the commit.
TEST_F(WriteDurable, APieceByPieceFileIsThereOnlyOnceCommitted) {
    const std::string file = path("report.html");
    put(file, "old");
    {
        files::DurableWriter given_up(file);
        EXPECT_EQ(given_up.write(std::string(100000, 'g')), 0);
        EXPECT_EQ(entries(), 2U); // the old file and the temporary
    }
    EXPECT_EQ(got(file), "old");
    EXPECT_EQ(entries(), 1U);
    {
        files::DurableWriter writer(file);
        EXPECT_EQ(writer.write("<html>"), 0);
        EXPECT_EQ(writer.write("</html>"), 0);
        EXPECT_EQ(got(file), "old");
        ASSERT_EQ(writer.commit(0640), 0);
    }
    EXPECT_EQ(got(file), "<html></html>");
    EXPECT_EQ(entries(), 1U);
    files::DurableWriter failing(file);
    EXPECT_EQ(under_small_limit([&] { return failing.write(std::string(100000, 'n')); }), EFBIG);
    // The size limit is back to normal here, so this short write fails only because the writer
    // remembers its first error.
    EXPECT_EQ(failing.write("more"), EFBIG);
    EXPECT_EQ(failing.commit(0640), EFBIG);
    EXPECT_EQ(got(file), "<html></html>");
    // The failing writer is still in scope, so its temporary has gone without waiting for the
    // destructor.
    EXPECT_EQ(entries(), 1U);
}

TEST_F(WriteDurable, ALinkAtThePathIsReplacedNeverFollowed) {
    const std::string victim = path("victim");
    put(victim, "not yours");
    const std::string file = path("record.json");
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    ASSERT_EQ(files::write_durable(file, "mine", 0644), 0);
    EXPECT_EQ(got(victim), "not yours");
    // symlink_status looks at the path itself; a status that followed links would also accept a
    // link to the victim.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(got(file), "mine");
}

TEST_F(WriteDurable, APathWithoutADirectoryIsInTheCurrentOne) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    const int err = files::write_durable("plain.txt", "here", 0600);
    // The working directory is shared by the whole process, so it is put back before any assertion
    // can return and before TearDown removes dir_.
    fs::current_path(before);
    ASSERT_EQ(err, 0) << std::strerror(err);
    EXPECT_EQ(got(path("plain.txt")), "here");
    EXPECT_EQ(entries(), 1U);
}

struct Owner {
    const char *name;
    long pid;
};

class TemporaryOwner : public testing::TestWithParam<Owner> {};

TEST_P(TemporaryOwner, IsThePidOfATemporarysName) {
    EXPECT_EQ(files::temporary_owner(GetParam().name), GetParam().pid) << GetParam().name;
}

// Zero means that the name carries no owner. ".tmp-12" has a number but no dash after it,
// ".tmp--5-a" must not be read as minus five, and "tmp-7-a" lacks the leading dot.
INSTANTIATE_TEST_SUITE_P(Names, TemporaryOwner,
                         testing::Values(Owner{".tmp-4242-record.json.Ab12Cd", 4242},
                                         Owner{"record.json", 0}, Owner{".tmp-x-record.json", 0},
                                         Owner{".tmp-12", 0}, Owner{".tmp--5-a", 0},
                                         Owner{"tmp-7-a", 0}));

using ReadWhole = Dir;

class ReadWholeSize : public Dir, public testing::WithParamInterface<std::size_t> {};

TEST_P(ReadWholeSize, IsEveryByte) {
    std::string text(GetParam(), '\0');
    // Since 7 and 256 share no factor, each run of 256 bytes holds every byte value, zeros and
    // newlines included; index 37 gives 259 % 256 = 3.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7 % 256);
    put(path("f"), text);
    // Starts non-empty to show that the file is appended to what the string already holds.
    std::string read = "kept:";
    ASSERT_EQ(files::read_whole(path("f"), read), 0);
    EXPECT_EQ(read, "kept:" + text);
}

// An empty file, a single byte, both sides of 8192, and a size many times larger.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadWholeSize, testing::Values(0, 1, 8191, 8192, 8193, 300000));

TEST_F(ReadWhole, WhatCannotBeReadIsItsErrnoAndAddsNothing) {
    fs::create_directory(dir_ / "sub");
    std::string text = "kept";
    EXPECT_EQ(files::read_whole(path("missing"), text), ENOENT);
    EXPECT_EQ(files::read_whole(path("sub"), text), EISDIR);
    EXPECT_EQ(text, "kept");
}

TEST_F(ReadWhole, ABoundIsKept) {
    put(path("f"), std::string(10000, 'a'));
    files::ReadRules rules;
    // The bound is inclusive and counts the file's bytes alone: 10000 pass although the string
    // ends at 4 + 10000 = 10004. One less is refused, with the string left as it was.
    rules.most = 10000;
    std::string text = "kept";
    EXPECT_EQ(files::read_whole(path("f"), text, rules), 0);
    EXPECT_EQ(text.size(), 10004U);
    rules.most = 9999;
    text = "kept";
    EXPECT_EQ(files::read_whole(path("f"), text, rules), EFBIG);
    EXPECT_EQ(text, "kept");
}

TEST_F(ReadWhole, ALinkIsRefusedWhenAsked) {
    put(path("target"), "through the link");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    std::string text;
    // Default rules follow the link; only no_link turns the same path into ELOOP.
    EXPECT_EQ(files::read_whole(path("link"), text), 0);
    EXPECT_EQ(text, "through the link");
    files::ReadRules rules;
    rules.no_link = true;
    text.clear();
    EXPECT_EQ(files::read_whole(path("link"), text, rules), ELOOP);
    EXPECT_EQ(text, "");
}

TEST_F(ReadWhole, OnlyAPlainFileOfOurUserWhenAsked) {
    files::ReadRules rules;
    rules.own_plain_file = true;
    put(path("ours"), "ours");
    std::string text;
    EXPECT_EQ(files::read_whole(path("ours"), text, rules), 0);
    EXPECT_EQ(text, "ours");
    // A FIFO in a record's place: refused at once, not waited on.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    text.clear();
    EXPECT_EQ(files::read_whole(path("fifo"), text, rules), EPERM);
    // Giving a file to another user takes privilege, so this case runs only as root.
    if (geteuid() == 0) {
        put(path("theirs"), "theirs");
        ASSERT_EQ(chown(path("theirs").c_str(), 12345, 12345), 0);
        EXPECT_EQ(files::read_whole(path("theirs"), text, rules), EPERM);
    }
    EXPECT_EQ(text, "");
}

} // namespace
