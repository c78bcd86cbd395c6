/*
 * Turns the station's TOML file into a StationFile, refusing it at the first thing found wrong,
 * and fills in a board's command template. read_station_file hands the parsed root table to parse,
 * which reads each key through a typed helper; a helper throws Refusal, and read_station_file
 * makes the error text of it. Checks that compare one key with another wait until the loop over
 * the table is done, because nothing may rely on the order in which keys turn up. handed_ids reads
 * the template by the same brace rules as expand_command, so a change to the syntax has to be made
 * in both.
 */
#include "station/runner/config.h"

#include "station/runner/board_process.h"

#include <toml++/toml.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>

namespace station {
namespace {

namespace fs = std::filesystem;

// A refusal at a line of the file; caught once, in read_station_file.
struct Refusal : std::runtime_error {
    // Takes the line where the offending node begins; toml++ counts lines from 1.
    Refusal(const toml::source_region &where, const std::string &reason)
        : std::runtime_error(reason), line(where.begin.line) {}
    Refusal(std::size_t at, const std::string &reason) : std::runtime_error(reason), line(at) {}
    std::size_t line;
};

// rfind from position 0 can match only at the very start, so a scheme further along in the text
// does not count. The callers take whatever fails this test for a SQLite path.
bool is_server_url(const std::string &url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// An absolute path comes back untouched. A relative one is joined and tidied as text alone,
// without looking at the disk: "../keys/id" under "/etc/station" becomes "/etc/keys/id".
std::string relative_to(const fs::path &base, const std::string &path) {
    const fs::path p(path);
    return p.is_absolute() ? path : (base / p).lexically_normal().string();
}

// The result refers into the parsed table and is good only while that table lives; `root` in
// read_station_file outlives the whole of parse. `key` serves the messages only.
const std::string &string_of(const toml::node &node, const std::string &key) {
    const auto *value = node.as_string();
    if (value == nullptr)
        throw Refusal(node.source(), key + " must be a string");
    if (value->get().empty())
        throw Refusal(node.source(), key + " must not be empty");
    return value->get();
}

// A whole number in [low, high]; TOML's integers are 64-bit.
int int_of(const toml::node &node, const std::string &key, std::int64_t low, std::int64_t high) {
    const auto *value = node.as_integer();
    if (value == nullptr)
        throw Refusal(node.source(), key + " must be a whole number");
    const std::int64_t n = value->get();
    if (n < low || n > high)
        throw Refusal(node.source(),
                      key + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    // The cast loses nothing, since the callers' bounds all fit an int, the largest being 65535.
    return static_cast<int>(n);
}

bool bool_of(const toml::node &node, const std::string &key) {
    const auto *value = node.as_boolean();
    if (value == nullptr)
        throw Refusal(node.source(), key + " must be true or false");
    return value->get();
}

// As the record gives it: pairs of lower-case hex digits.
std::string build_id_of(const toml::node &node, const std::string &key) {
    const std::string &id = string_of(node, key);
    // An empty ID would pass this test, its length being even and none of its characters wrong;
    // string_of has refused it before.
    const bool hex =
        id.size() % 2 == 0 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex)
        throw Refusal(node.source(),
                      key + " must be a build ID in lower-case hex, as the record gives it");
    return id;
}

// TOML keeps 90 and 1.5 as different types, so both are asked for. It also has inf and nan, and a
// nan would slip through the two comparisons below, both being false for it; isfinite is what
// stops it.
double seconds_of(const toml::node &node, const std::string &key) {
    double s = 0;
    if (const auto *i = node.as_integer())
        s = static_cast<double>(i->get());
    else if (const auto *f = node.as_floating_point())
        s = f->get();
    else
        throw Refusal(node.source(), key + " must be a number of seconds");
    // A day is far beyond any board; more would overflow the clock's sums.
    if (!std::isfinite(s) || s <= 0 || s > 86400)
        throw Refusal(node.source(), key + " must be more than 0 and at most 86400 seconds");
    return s;
}

// Only the program's own word must hold something. An empty argument, as in ["prog", ""], is kept
// as a word of its own.
std::vector<std::string> command_of(const toml::node &node) {
    const auto *array = node.as_array();
    if (array == nullptr)
        throw Refusal(node.source(),
                      "command must be an array of words (the program and its arguments)");
    if (array->empty())
        throw Refusal(node.source(), "command must name a program");
    std::vector<std::string> words;
    for (const auto &word : *array) {
        const auto *text = word.as_string();
        if (text == nullptr)
            throw Refusal(word.source(), "every word of command must be a string");
        words.push_back(text->get());
    }
    if (words.front().empty())
        throw Refusal(node.source(), "command must name a program");
    return words;
}

// What reaches ssh's own command line: never an option, never more than
// one word.
void check_ssh_field(const std::string &name, const toml::node &node) {
    // Any other field is free text for the template and is not looked at here.
    if (name != "host" && name != "port" && name != "user")
        return;
    const std::string &text = string_of(node, "board " + name);
    if (name == "port") {
        // The order counts: with the length and the digits tested first, std::stoi sees one to
        // five digits and can neither throw nor overflow. "70000" gets that far and is refused by
        // the range.
        if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(text) < 1 || std::stoi(text) > 65535)
            throw Refusal(node.source(), "board port must be from 1 to 65535");
        return;
    }
    if (text.front() == '-')
        throw Refusal(node.source(), "board " + name + " must not start with -");
    // Read as unsigned, the bytes of a UTF-8 character lie above 0x7f and pass; as signed ones
    // they would compare below a blank and be refused. '@' is refused because ssh parts the user
    // from the host there.
    for (const unsigned char c : text)
        if (c <= ' ' || c == 0x7f || c == '@' || (name == "host" && c == '/'))
            throw Refusal(node.source(),
                          "board " + name + " holds a character no " + name + " name has");
}

// key and known_hosts must be given; the other settings keep what SshSettings starts with. An
// unknown key is refused rather than passed over, so a misspelt time-out does not silently leave
// the default in force.
SshSettings ssh_of(const toml::node &node, const fs::path &base) {
    const auto *table = node.as_table();
    if (table == nullptr)
        throw Refusal(node.source(), "ssh must be a table ([ssh])");
    SshSettings ssh;
    bool key = false, known = false;
    for (const auto &[k, value] : *table) {
        const std::string name(k.str());
        if (name == "key") {
            ssh.key = relative_to(base, string_of(value, "ssh key"));
            key = true;
        } else if (name == "known_hosts") {
            ssh.known_hosts = relative_to(base, string_of(value, "ssh known_hosts"));
            known = true;
        } else if (name == "connect_timeout_s") {
            ssh.connect_timeout_s = int_of(value, "ssh connect_timeout_s", 1, 600);
        } else if (name == "alive_interval_s") {
            ssh.alive_interval_s = int_of(value, "ssh alive_interval_s", 1, 600);
        } else if (name == "alive_count") {
            ssh.alive_count = int_of(value, "ssh alive_count", 1, 100);
        } else {
            throw Refusal(k.source(), "unknown key ssh." + name);
        }
    }
    if (!key)
        throw Refusal(node.source(), "ssh has no key (the station's private key)");
    if (!known)
        throw Refusal(node.source(), "ssh has no known_hosts (the boards' host keys)");
    // access() asks for the real user ID and for this moment only: a file removed later is not
    // noticed here. The line reported is that of the ssh table, not of the path's own key.
    for (const auto *path : {&ssh.key, &ssh.known_hosts})
        if (::access(path->c_str(), R_OK) != 0)
            throw Refusal(node.source(), "cannot read " + *path + ": " + std::strerror(errno));
    return ssh;
}

// `ids` is shared by the calls for all boards, which is how a repeated id is found. A table with
// id = "A1" and slot = "3" gives the template the words {id} and {slot}.
Board board_of(const toml::node &node, std::set<std::string> &ids) {
    const auto *table = node.as_table();
    if (table == nullptr)
        throw Refusal(node.source(), "board must be a table ([[board]])");
    Board board;
    for (const auto &[key, value] : *table) {
        const std::string name(key.str());
        if (name == "timeout_s") {
            // Kept out of `fields`, so a template cannot use {timeout_s} as a board's field.
            board.timeout_s = seconds_of(value, "board timeout_s");
            continue;
        }
        // These words are the station's own in the command's template.
        if (name == "board" || name == "station" || name == "limits" || name == "run_id" ||
            name == "attempt")
            throw Refusal(key.source(), "board field " + name + " would hide {" + name + "}");
        // A port may be written 22 or "22". The number is turned into text, as `fields` holds
        // strings only; the string form goes on to check_ssh_field.
        if (name == "port" && value.is_integer()) {
            board.fields[name] = std::to_string(int_of(value, "board port", 1, 65535));
            continue;
        }
        const auto *text = value.as_string();
        if (text == nullptr)
            throw Refusal(value.source(), "board field " + name + " must be a string");
        // Stored before it is checked: a refusal leaves by exception and the half-built board goes
        // with it. An empty text is accepted here for a field of the user's own, but not for host,
        // port or user.
        board.fields[name] = text->get();
        check_ssh_field(name, value);
    }
    const auto id = board.fields.find("id");
    if (id == board.fields.end())
        throw Refusal(node.source(), "board has no id");
    if (id->second.empty())
        throw Refusal((*table)["id"].node()->source(), "board id must not be empty");
    // insert reports in `second` whether the id was new. Ids must differ because the live view,
    // for one, keys its lines by them.
    if (!ids.insert(id->second).second)
        throw Refusal((*table)["id"].node()->source(), "board " + id->second + " is named twice");
    board.id = id->second;
    return board;
}

StationFile parse(const fs::path &path, const toml::table &root) {
    StationFile file;
    file.path = path;
    const fs::path base = path.parent_path();
    // Lines kept for the checks after the loop, when the nodes are no longer at hand. command_line
    // is optional because it also tells whether there was a command at all.
    std::optional<std::size_t> command_line;
    std::size_t ssh_line = 1;
    std::size_t limits_on_stdin_line = 0;
    std::set<std::string> ids;
    for (const auto &[key, node] : root) {
        const std::string name(key.str());
        if (name == "station") {
            file.station = string_of(node, name);
        } else if (name == "limits") {
            file.limits = relative_to(base, string_of(node, name));
        } else if (name == "limits_on_stdin") {
            file.limits_on_stdin = bool_of(node, name);
            limits_on_stdin_line = node.source().begin.line;
        } else if (name == "plugin_build_id") {
            file.plugin_build_id = build_id_of(node, name);
        } else if (name == "plugin_package_version") {
            file.plugin_package_version = string_of(node, name);
        } else if (name == "host_version") {
            file.host_version = string_of(node, name);
        } else if (name == "parallel") {
            file.parallel = int_of(node, name, 1, 1024);
        } else if (name == "timeout_s") {
            file.timeout_s = seconds_of(node, name);
        } else if (name == "retries") {
            file.retries = int_of(node, name, 0, 100);
        } else if (name == "database") {
            file.database = resolve_database(string_of(node, name), base);
        } else if (name == "spool") {
            file.spool = relative_to(base, string_of(node, name));
        } else if (name == "command") {
            file.command = command_of(node);
            command_line = node.source().begin.line;
        } else if (name == "ssh") {
            file.ssh = ssh_of(node, base);
            ssh_line = node.source().begin.line;
        } else if (name == "board") {
            const auto *boards = node.as_array();
            if (boards == nullptr)
                throw Refusal(node.source(), "board must be an array of tables ([[board]])");
            // An array such as [1, 2] gets past the test above; board_of refuses an entry that is
            // no table.
            for (const auto &b : *boards)
                file.boards.push_back(board_of(b, ids));
        } else {
            throw Refusal(key.source(), "unknown key " + name);
        }
    }
    // Empty can only mean that the key was absent, since string_of refuses an empty text.
    if (file.station.empty())
        throw Refusal(1, "no station (station = \"ID\")");
    if (!command_line)
        throw Refusal(1, "no command (command = [\"PROGRAM\", \"ARG\", ...])");
    // Catches board = [] as well as a file with no board in it.
    if (file.boards.empty())
        throw Refusal(1, "no board ([[board]] with an id)");
    if (file.limits_on_stdin && !file.limits)
        throw Refusal(limits_on_stdin_line, "limits_on_stdin but the file names no limits");
    // Done for each board, since one may lack a field that the others have. The ids are the
    // defaults here, an empty run_id and attempt 1, so a command whose program is just "{run_id}"
    // is refused as having no name.
    for (const auto &board : file.boards) {
        std::string why;
        const auto argv = expand_command(file, board, why);
        if (!argv)
            throw Refusal(*command_line, "command: " + why);
        if (board.over_ssh()) {
            // The command is the board's own; only ssh must be here.
            if (!file.ssh)
                throw Refusal(ssh_line, "board " + board.id +
                                            " has a host, but the file has no [ssh] with the "
                                            "station's key and known_hosts");
            if (!find_program("ssh", why))
                throw Refusal(ssh_line, "board " + board.id + " is reached over ssh: " + why);
            continue;
        }
        // Found now as it would be at each attempt, rather than as an ERROR
        // of every board.
        if (!find_program(argv->front(), why))
            throw Refusal(*command_line, "command: " + why);
    }
    return file;
}

} // namespace

// Syntax errors and unreadable files arrive as toml::parse_error, wrong contents as Refusal; any
// other exception goes on to the caller. `error` is left alone on success.
std::optional<StationFile> read_station_file(const fs::path &path, std::string &error) {
    try {
        const toml::table root = toml::parse_file(path.string());
        return parse(path, root);
    } catch (const toml::parse_error &e) {
        const auto line = e.source().begin.line;
        // The parser names an unreadable file at line 0.
        error = path.string() + ":" + std::to_string(line == 0 ? 1 : line) + ": " +
                std::string(e.description());
    } catch (const Refusal &e) {
        error = path.string() + ":" + std::to_string(e.line) + ": " + e.what();
    }
    return std::nullopt;
}

// Each word is walked once and a value is appended without being scanned again, so braces inside a
// field's value come out as they are. A value with blanks stays within its word: words are never
// split.
std::optional<std::vector<std::string>> expand_command(const StationFile &file, const Board &board,
                                                       std::string &error, const AttemptIds &ids) {
    // The board's fields come first, but board_of refuses fields named like the station's own
    // words, so for a board read from the file the order decides nothing. Without limits,
    // file.limits is itself nullopt and counts as a missing value.
    auto value_of = [&](const std::string &name) -> std::optional<std::string> {
        if (const auto f = board.fields.find(name); f != board.fields.end())
            return f->second;
        if (name == "board")
            return board.id;
        if (name == "station")
            return file.station;
        if (name == "limits")
            return file.limits;
        if (name == "run_id")
            return ids.run_id;
        if (name == "attempt")
            return std::to_string(ids.attempt);
        return std::nullopt;
    };
    std::vector<std::string> argv;
    for (const auto &word : file.command) {
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const char c = word[i];
            // Doubled braces must be tested before single ones, or "{{" would be taken for the
            // start of a name. With id "A1", "{{{id}}}" gives "{", then "A1", then "}".
            if ((c == '{' || c == '}') && i + 1 < word.size() && word[i + 1] == c) {
                out += c;
                ++i;
            } else if (c == '{') {
                const auto close = word.find('}', i);
                if (close == std::string::npos) {
                    error = "unclosed { in \"" + word + "\"";
                    return std::nullopt;
                }
                // In "--id={id}" the brace is at 5 and `close` at 8, so the name is the 2
                // characters from 6. Setting i to `close` further down lets the loop go on behind
                // the closing brace.
                const std::string name = word.substr(i + 1, close - i - 1);
                const auto value = value_of(name);
                if (!value) {
                    error = name == "limits" ? "{limits} used but the file names no limits"
                                             : "board " + board.id + " has no field {" + name +
                                                   "} used in \"" + word + "\"";
                    return std::nullopt;
                }
                out += *value;
                i = close;
            } else if (c == '}') {
                error = "lone } in \"" + word + "\" (write }} for a brace)";
                return std::nullopt;
            } else {
                out += c;
            }
        }
        argv.push_back(std::move(out));
    }
    // command_of makes sure there is a first word, so front() exists, but it may still expand to
    // nothing: "{tool}" on a board with tool = "".
    if (argv.front().empty()) {
        error = "the program's name is empty for board " + board.id;
        return std::nullopt;
    }
    return argv;
}

// Looks no value up and so needs no board. {id} counts as the board too, because board_of gives
// Board::id the text of that field.
HandedIds handed_ids(const StationFile &file) {
    HandedIds h;
    for (const auto &word : file.command) {
        // "{{board}}" is the text "{board}", handed nothing.
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] != '{')
                continue;
            if (i + 1 < word.size() && word[i + 1] == '{') {
                ++i;
                continue;
            }
            const auto close = word.find('}', i);
            // Not reached for a file that read_station_file accepted, as expand_command refuses an
            // unclosed brace.
            if (close == std::string::npos)
                break;
            const std::string name = word.substr(i + 1, close - i - 1);
            h.station = h.station || name == "station";
            h.board = h.board || name == "board" || name == "id";
            h.run_id = h.run_id || name == "run_id";
            h.limits = h.limits || name == "limits";
            i = close;
        }
    }
    h.limits = h.limits || file.limits_on_stdin;
    return h;
}

// With base "/srv/s", both "results.db" and "sqlite:results.db" become "sqlite:/srv/s/results.db".
// An absolute path with the prefix comes back unchanged, so resolving it twice does no harm.
std::string resolve_database(const std::string &url, const fs::path &base) {
    if (is_server_url(url))
        return url;
    const bool prefixed = url.rfind("sqlite:", 0) == 0;
    const std::string path = prefixed ? url.substr(7) : url;
    // Joined to `base`, an empty path would name the folder itself, so the text is handed back as
    // it came.
    if (path.empty())
        return url;
    return "sqlite:" + relative_to(base, path);
}

// "sqlite:/srv/s/results.db" gives "/srv/s/results.db.spool". A relative SQLite path stays
// relative, so it should have been through resolve_database first.
fs::path default_spool(const std::string &database, const fs::path &station_file) {
    if (!is_server_url(database)) {
        const std::string path = database.rfind("sqlite:", 0) == 0 ? database.substr(7) : database;
        return path + ".spool";
    }
    return station_file.string() + ".spool";
}

} // namespace station
