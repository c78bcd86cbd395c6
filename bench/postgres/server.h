// server.sh from C++: the tests' and the benchmark's private PostgreSQL.
#pragma once

#include <filesystem>
#include <string>

namespace postgres_bench {

class Server {
  public:
    // script: bench/postgres/server.sh; dir: the server's own directory, whose
    // parents the server's user (postgres, when run as root) can search.
    Server(std::string script, std::filesystem::path dir)
        : script_(std::move(script)), dir_(std::move(dir)) {}

    // Starts it (again, with its data, after a stop); returns its URL.
    // std::runtime_error with the script's status when it cannot.
    std::string start() const;
    void stop() const;
    const std::filesystem::path &dir() const { return dir_; }

  private:
    std::string script_;
    std::filesystem::path dir_;
};

} // namespace postgres_bench
