// The two engines the storage tests run on: a SQLite file in the test's own
// directory, and a real PostgreSQL server (one per test binary, started on
// first use by bench/postgres/server.sh and stopped at the end), emptied
// before each test. Checks read the tables through the drivers themselves,
// not through the code under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace storage_test {

enum class Engine { sqlite, postgresql };

std::string engine_name(const ::testing::TestParamInfo<Engine> &info);

// A fresh directory, removed with all in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One empty database for one test.
class Place {
  public:
    Place(Engine engine, const std::filesystem::path &dir);
    const std::string &url() const { return url_; }

    // Rows of a query with text parameters $1..., every value as text.
    std::vector<std::vector<std::optional<std::string>>>
    rows(const std::string &sql, const std::vector<std::string> &params = {}) const;
    std::int64_t count(const std::string &sql, const std::vector<std::string> &params = {}) const;
    // Statements without parameters, run as they are.
    void script(const std::string &sql) const;

    // The database gone for its clients (the server stopped; the SQLite
    // file's directory replaced by a plain file, which stops root too) and
    // back as it was.
    void take_away() const;
    void bring_back() const;

    // The database there but never answering: the server and its children
    // stopped with SIGSTOP; the SQLite file held by a write transaction of
    // another process. thaw() (or the end of the Place) lets it go on.
    void freeze();
    void thaw();
    ~Place();
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;

  private:
    Engine engine_;
    std::vector<int> frozen_; // the server's processes
    int locker_ = -1, locker_pipe_ = -1;
    std::filesystem::path sqlite_dir_, sqlite_file_;
    std::string url_;
};

} // namespace storage_test
