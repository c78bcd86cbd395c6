// The plug-in's package version, asked of dpkg-query: dpkg's database is
// dpkg's own, and its files' layout is no interface. The program runs without
// a shell, with a fixed argument list and environment, and its output is read
// up to a bound: a path or a package name can change nothing but the answer.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "morve_host/identity.h"
#include "spawn/run_program.h"

namespace morve_host {

namespace {

// What `argv` prints, untranslated and with nothing of the host's
// environment; a literal path's owners and one package's status fit well
// inside the helper's bound.
std::optional<spawn::Output> run(const std::vector<std::string> &argv) {
    spawn::RunOptions options;
    options.env = {"LC_ALL=C"};
    return spawn::run_program(argv, options);
}

// dpkg's package names, with an architecture qualifier or not.
bool is_package_name(const std::string &name) {
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.empty() || name.size() > 256 || !lower_or_digit(name[0])) {
        return false;
    }
    for (const char c : name) {
        if (!lower_or_digit(c) && c != '+' && c != '-' && c != '.' && c != ':') {
            return false;
        }
    }
    return true;
}

// The package that holds exactly `path`. dpkg-query takes its argument as a
// pattern, so only a line naming the very path counts; diversions are skipped.
std::optional<std::string> owner(const std::string &query, const std::string &path) {
    const auto out = run({query, "--search", "--", path});
    // 1: no package holds it.
    if (!out || out->status != 0) {
        return std::nullopt;
    }
    const std::string tail = ": " + path;
    size_t start = 0;
    while (start < out->text.size()) {
        size_t end = out->text.find('\n', start);
        if (end == std::string::npos) {
            end = out->text.size();
        }
        const std::string line = out->text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("diversion by ", 0) == 0 || line.size() <= tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        // "a, b: PATH" when packages share it; they are of one version.
        std::string name = line.substr(0, line.size() - tail.size());
        if (const size_t comma = name.find(", "); comma != std::string::npos) {
            name.resize(comma);
        }
        if (is_package_name(name)) {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> installed_version(const std::string &query, const std::string &package) {
    const auto out =
        run({query, "--show", "--showformat=${db:Status-Status} ${Version}\\n", "--", package});
    if (!out || out->status != 0) {
        return std::nullopt;
    }
    // One package, installed: "installed VERSION\n".
    const std::string prefix = "installed ";
    const std::string &t = out->text;
    if (t.rfind(prefix, 0) != 0 || t.size() <= prefix.size() + 1 || t.back() != '\n') {
        return std::nullopt;
    }
    std::string version = t.substr(prefix.size(), t.size() - prefix.size() - 1);
    if (version.find_first_of(" \t\n") != std::string::npos) {
        return std::nullopt;
    }
    return version;
}

} // namespace

std::optional<std::string> package_version(const std::string &file, const std::string &query) {
    // dpkg knows a file by the path its package installed, which on a merged
    // /usr may be the link's, not the file's: both are asked for.
    std::vector<std::string> paths;
    if (!file.empty() && file[0] == '/') {
        paths.push_back(file);
    }
    std::unique_ptr<char, decltype(&std::free)> real(realpath(file.c_str(), nullptr), &std::free);
    if (real && file != real.get()) {
        paths.emplace_back(real.get());
    }
    for (const std::string &p : paths) {
        if (const auto package = owner(query, p)) {
            return installed_version(query, *package);
        }
    }
    return std::nullopt;
}

} // namespace morve_host
