/*
 * Turns the bytes of a TOML limits file into a Limits value, or into one message that names the
 * file and a line. read_limits takes in the whole input up to a size bound, parses it, and hands
 * the document to read_document, which passes each known table to its own reader. The readers fill
 * one shared Limits and check shape and range as they go. The first value that does not hold
 * throws a Refusal, so nothing half read reaches the caller.
 */
#include "morve_host/limits.h"

#include <toml++/toml.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "module/wifi_vrek.h"

namespace morve_host {

namespace {

// Refusal with the line it names; caught once, in read_limits.
struct Refusal {
    size_t line;
    std::string reason;
};

[[noreturn]] void refuse(const toml::source_region &where, const std::string &reason) {
    throw Refusal{where.begin.line, reason};
}

const toml::table &table_of(const toml::node &node, const std::string &name) {
    const toml::table *t = node.as_table();
    if (t == nullptr) {
        refuse(node.source(), "'" + name + "' must be a table");
    }
    return *t;
}

// Refuses the first key outside `allowed`, at the key's own line, so a misspelt limit stops the
// run instead of being passed over in silence. The transparent std::less<> lets the set be
// searched with the key's string view as it is.
void only_keys(const toml::table &t, const std::string &where,
               const std::set<std::string, std::less<>> &allowed) {
    for (auto &&[key, value] : t) {
        if (allowed.count(key.str()) == 0) {
            refuse(key.source(), "unknown key '" + std::string(key.str()) + "' in " + where);
        }
    }
}

// The band must be quoted: band = 5 is an integer to TOML, as_string gives null, and it is refused
// like any other value.
std::string band_of(const toml::node &node, const std::string &what) {
    const auto *s = node.as_string();
    if (s == nullptr || (s->get() != "2.4" && s->get() != "5")) {
        refuse(node.source(), what + " must be \"2.4\" or \"5\"");
    }
    return s->get();
}

// Both ends of the range are allowed. TOML types are not converted, so 5.0 is refused where 5
// passes. Callers narrow the result to int or long, which the range they give here must allow for.
long long integer_of(const toml::node &node, const std::string &what, long long low,
                     long long high) {
    const auto *i = node.as_integer();
    if (i == nullptr) {
        refuse(node.source(), what + " must be an integer");
    }
    const long long v = i->get();
    if (v < low || v > high) {
        refuse(node.source(),
               what + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

std::string string_of(const toml::node &node, const std::string &what) {
    const auto *s = node.as_string();
    if (s == nullptr || s->get().empty()) {
        refuse(node.source(), what + " must be a non-empty string");
    }
    return s->get();
}

// The form the host prints and compares: six pairs of hex digits, lower case.
std::string bssid_of(const toml::node &node) {
    std::string b = string_of(node, "bssid");
    // Six pairs and five colons make 17 characters. Indexes 2, 5, 8, 11 and 14 leave 2 when
    // divided by 3 and must hold the colons; the rest must be hex digits. AA:BB:CC:00:01:02 comes
    // back as aa:bb:cc:00:01:02.
    bool ok = b.size() == 17;
    for (size_t i = 0; ok && i < b.size(); ++i) {
        const char c = b[i];
        // The cast keeps a negative char away from isxdigit and tolower, whose behaviour would be
        // undefined for it.
        ok = i % 3 == 2 ? c == ':' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        b[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!ok) {
        refuse(node.source(), "bssid must be six hex pairs like 02:00:00:00:01:00");
    }
    return b;
}

// A table that names no limit would pass every board.
void not_empty(const toml::table &t, const std::string &name) {
    if (t.empty()) {
        refuse(t.source(), name + " sets no limit");
    }
}

void read_bands(const toml::table &t, Limits &limits) {
    only_keys(t, "[bands]", {"required"});
    not_empty(t, "[bands]");
    if (const toml::node *n = t.get("required")) {
        const toml::array *a = n->as_array();
        if (a == nullptr) {
            refuse(n->source(), "bands.required must be an array of bands");
        }
        if (a->empty()) {
            refuse(n->source(), "bands.required is empty: it can never fail");
        }
        limits.required_line = n->source().begin.line;
        for (const toml::node &b : *a) {
            std::string band = band_of(b, "a required band");
            for (const std::string &known : limits.required_bands) {
                if (known == band) {
                    refuse(b.source(), "band \"" + band + "\" is required twice");
                }
            }
            limits.required_bands.push_back(std::move(band));
        }
    }
}

constexpr long long signal_low = -200;
constexpr long long signal_high = 0;
// No access point is stronger than 0 dBm: a least of 0 would never pass.
constexpr long long signal_min_high = -1;

void read_reference(const toml::node &node, Limits &limits) {
    const toml::table &t = table_of(node, "reference");
    only_keys(t, "[[reference]]", {"ssid", "bssid", "band", "signal_min", "signal_max"});
    ReferenceLimit r;
    r.line = t.source().begin.line;
    if (const toml::node *n = t.get("ssid")) {
        r.ssid = string_of(*n, "ssid");
    }
    if (const toml::node *n = t.get("bssid")) {
        r.bssid = bssid_of(*n);
    }
    if (!r.ssid && !r.bssid) {
        refuse(t.source(), "a reference needs an ssid or a bssid");
    }
    const toml::node *band = t.get("band");
    if (band == nullptr) {
        refuse(t.source(), "a reference needs a band");
    }
    r.band = band_of(*band, "band");
    if (const toml::node *n = t.get("signal_min")) {
        r.signal_min = static_cast<int>(integer_of(*n, "signal_min", signal_low, signal_min_high));
    }
    if (const toml::node *n = t.get("signal_max")) {
        r.signal_max = static_cast<int>(integer_of(*n, "signal_max", signal_low, signal_high));
    }
    // Equal bounds pass and ask for exactly one level; -60 as least with -70 as most leaves no
    // level that fits and is refused. signal_max is set here, so its node exists.
    if (r.signal_min && r.signal_max && *r.signal_min > *r.signal_max) {
        refuse(t.get("signal_max")->source(), "signal_max is below signal_min");
    }
    limits.references.push_back(std::move(r));
}

void read_count(const toml::table &t, Limits &limits) {
    only_keys(t, "[count]", {"min_per_band"});
    not_empty(t, "[count]");
    if (const toml::node *n = t.get("min_per_band")) {
        const toml::table &per = table_of(*n, "count.min_per_band");
        if (per.empty()) {
            refuse(n->source(), "count.min_per_band is empty: it can never fail");
        }
        limits.min_per_band_line = n->source().begin.line;
        // A least of 0 never fails; the library's table keeps WIFI_MAX_APS in all.
        int total = 0;
        // TOML keys are unique and two are allowed, so the sum has at most two terms, each no
        // larger than WIFI_MAX_APS. Each band may fit alone while both together do not, hence the
        // check after the loop.
        for (auto &&[key, value] : per) {
            const std::string band(key.str());
            if (band != "2.4" && band != "5") {
                refuse(key.source(), "min_per_band keys must be \"2.4\" or \"5\"");
            }
            const int least =
                static_cast<int>(integer_of(value, "min_per_band." + band, 1, WIFI_MAX_APS));
            limits.min_per_band[band] = least;
            total += least;
        }
        if (total > WIFI_MAX_APS) {
            refuse(n->source(), "min_per_band asks for " + std::to_string(total) +
                                    " access points; the table keeps " +
                                    std::to_string(WIFI_MAX_APS));
        }
    }
}

void read_time(const toml::table &t, Limits &limits) {
    only_keys(t, "[time]", {"max_step_ms", "max_run_ms"});
    not_empty(t, "[time]");
    // The bound of int keeps the cast to long exact even where long has 32 bits. The least of 1
    // refuses a budget of 0.
    constexpr long long most = std::numeric_limits<int>::max();
    if (const toml::node *n = t.get("max_step_ms")) {
        limits.max_step_ms = static_cast<long>(integer_of(*n, "max_step_ms", 1, most));
    }
    if (const toml::node *n = t.get("max_run_ms")) {
        limits.max_run_ms = static_cast<long>(integer_of(*n, "max_run_ms", 1, most));
    }
}

// The key must be present: the node is used without a null check, so read_plan asks contains
// first.
std::string plan_text(const toml::table &t, const char *key) {
    const toml::node *n = t.get(key);
    const auto *s = n->as_string();
    if (s == nullptr || s->get().empty()) {
        refuse(n->source(), std::string("plan ") + key + " must be a text, not empty");
    }
    return s->get();
}

void read_plan(const toml::table &t, Limits &limits) {
    only_keys(t, "[plan]", {"name", "version"});
    if (t.contains("name")) {
        limits.plan_name = plan_text(t, "name");
    }
    if (t.contains("version")) {
        limits.plan_version = plan_text(t, "version");
    }
}

// Unknown tables are refused first, then the known ones are read in the order below, whatever
// their order in the file. With several bad values, the message therefore names the first in this
// order, not always the topmost line.
Limits read_document(const toml::table &doc) {
    Limits limits;
    only_keys(doc, "the limits file", {"plan", "bands", "reference", "count", "time"});
    if (const toml::node *n = doc.get("plan")) {
        read_plan(table_of(*n, "plan"), limits);
    }
    if (const toml::node *n = doc.get("bands")) {
        read_bands(table_of(*n, "bands"), limits);
    }
    if (const toml::node *n = doc.get("reference")) {
        const toml::array *a = n->as_array();
        if (a == nullptr) {
            refuse(n->source(), "'reference' must be written [[reference]]");
        }
        if (a->empty()) {
            refuse(n->source(), "reference = [] sets no limit");
        }
        for (const toml::node &r : *a) {
            read_reference(r, limits);
        }
    }
    if (const toml::node *n = doc.get("count")) {
        read_count(table_of(*n, "count"), limits);
    }
    if (const toml::node *n = doc.get("time")) {
        read_time(table_of(*n, "time"), limits);
    }
    if (doc.empty()) {
        throw Refusal{1, "no limit in the file: it can never fail"};
    }
    return limits;
}

// False with errno set when it cannot be read, EFBIG when it holds more than
// most_limits_bytes.
bool read_whole(int fd, std::string &text) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal may interrupt the read before any byte came; that is neither end nor failure,
        // so it is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the input and means success; a negative count leaves errno from read for
        // the caller's message.
        if (n <= 0) {
            return n == 0;
        }
        // Checked before appending, so text never grows past the bound and an endless input is
        // given up early. Exactly 65536 bytes pass, one more does not.
        if (text.size() + static_cast<size_t>(n) > most_limits_bytes) {
            errno = EFBIG;
            return false;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

bool read_path(const std::string &path, std::string &text) {
    if (path == limits_stdin) {
        return read_whole(STDIN_FILENO, text);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool whole = read_whole(fd, text);
    // close may change errno, and read_limits tells a too large file from an unreadable one by it.
    const int err = errno;
    close(fd);
    errno = err;
    return whole;
}

} // namespace

std::optional<Limits> read_limits(const std::string &path, std::string &error) {
    const std::string name = path == limits_stdin ? limits_stdin_name : path;
    std::string text;
    if (!read_path(path, text)) {
        error = errno == EFBIG ? name + ":0: larger than " + std::to_string(most_limits_bytes) +
                                     " bytes: no limits file"
                               : name + ":0: cannot read: " + std::strerror(errno);
        return std::nullopt;
    }
    try {
        const toml::table doc = toml::parse(text, name);
        Limits limits = read_document(doc);
        // Moved last, once parsing and reading are done with the text. These are the exact bytes
        // read, comments and spacing included.
        limits.content = std::move(text);
        return limits;
    } catch (const toml::parse_error &e) {
        error = name + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
    } catch (const Refusal &r) {
        error = name + ":" + std::to_string(r.line) + ": " + r.reason;
    }
    return std::nullopt;
}

} // namespace morve_host
