// A report is written whole or not at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "station/report/file.h"

namespace {

namespace fs = std::filesystem;
using station::report::read_file;
using station::report::write_streamed;
using station::report::write_whole;

// Each test gets a new directory of its own, so that counting its entries shows any file left
// behind.
class WriteWhole : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "report-file-XXXXXX").string();
        // mkdtemp replaces the X's in place, so afterwards the pattern holds the real name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Counts the top level only; what lies in a subdirectory is not included.
    [[nodiscard]] size_t entries() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
    fs::path dir_;
};

TEST_F(WriteWhole, ReplacesAnOldReportAndLeavesNoTemporary) {
    const std::string path = (dir_ / "report.html").string();
    // Far longer than the second text, so a rest of the old report would show in the comparison.
    write_whole(path, std::string(100000, 'a'));
    write_whole(path, "second");
    EXPECT_EQ(read_file(path), "second");
    EXPECT_EQ(entries(), 1U);
}

TEST_F(WriteWhole, AFailedWriteLeavesTheOldReportAndNothingElse) {
    const std::string path = (dir_ / "report.html").string();
    write_whole(path, "old");
    // A directory where the report would go: the rename cannot replace it.
    const std::string blocked = (dir_ / "blocked.html").string();
    fs::create_directory(blocked);
    fs::create_directory(blocked + "/inside");
    EXPECT_THROW(write_whole(blocked, "new"), std::runtime_error);
    // Here the target's directory does not exist, unlike above, where the target itself is in the
    // way.
    EXPECT_THROW(write_whole((dir_ / "missing" / "report.html").string(), "new"),
                 std::runtime_error);
    EXPECT_EQ(read_file(path), "old");
    // The old report and the blocking directory; a temporary file left by a failed write would
    // make three.
    EXPECT_EQ(entries(), 2U);
}

// A page written as the window is read: its pieces in order across the
// writer's buffer, and a read that fails halfway leaves the old page alone.
TEST_F(WriteWhole, AStreamedReportIsItsPiecesInOrderOrNothing) {
    const std::string path = (dir_ / "report.html").string();
    std::string want;
    write_streamed(path, [&](const auto &put) {
        for (int i = 0; i < 200000; ++i) {
            const std::string piece = std::to_string(i) + ",";
            put(piece);
            want += piece;
        }
    });
    EXPECT_EQ(read_file(path), want);
    EXPECT_THROW(write_streamed(path,
                                [&](const auto &put) {
                                    put(std::string(1000000, 'x'));
                                    throw std::runtime_error("the database went away");
                                }),
                 std::runtime_error);
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(entries(), 1U);
    // Where no page can be written, the window is not read at all.
    bool read = false;
    EXPECT_THROW(write_streamed((dir_ / "missing" / "report.html").string(),
                                [&](const auto &) { read = true; }),
                 std::runtime_error);
    EXPECT_FALSE(read);
}

TEST(ReadFile, NamesTheFileItCannotRead) {
    try {
        read_file("/nonexistent/chart.min.js");
        // Reached only when read_file returns without throwing.
        FAIL() << "read a missing file";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/chart.min.js"), std::string::npos);
    }
}

} // namespace
