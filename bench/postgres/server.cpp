/*
 * Runs the server script through the shell and waits for it: start returns what it printed, stop
 * drops that, and a non-zero status becomes an exception.
 */
#include "bench/postgres/server.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace postgres_bench {
namespace {

// Paths of our own making only: no quoting needed beyond what they hold.
std::string run(const std::string &command) {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    // release() keeps the deleter from closing the pipe a second time. The value is a wait status,
    // so a script that exits with 1 shows as 256.
    const int status = ::pclose(pipe.release());
    if (status != 0)
        throw std::runtime_error(command + " failed with status " + std::to_string(status));
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

std::string Server::start() const {
    return run("bash " + script_ + " start " + dir_.string());
}

void Server::stop() const {
    run("bash " + script_ + " stop " + dir_.string());
}

} // namespace postgres_bench
