/*
 * Turns the JSON record of each attempt into a line of text or JSON, and a batch's counts into its
 * closing summary. Fields are read through text_field(), so a malformed record yields "?", an
 * empty string or a zero duration rather than an exception. The plain view builds its line from
 * outcome_text(), error_reason() and the record's duration, and takes its summary from the Tally
 * it is handed; the JSON view writes the record itself. Both write through write_line() to a
 * stream that they neither open nor close.
 */
#include "station/runner/view.h"

#include <cstdio>

#include "station/plural.h"
#include "station/terminal_text.h"

namespace station {

using nlohmann::json;

namespace {

// A text field of a record: null, missing or not text read as none.
std::optional<std::string> text_field(const json &object, const char *key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The first line that holds anything.
std::string first_line(const std::string &text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // A newline is not among the skipped characters, so on a blank line the search stops at
        // `end` or beyond and the line is passed over: in "  \nfoo" it stops at 2, which is `end`,
        // and the next turn starts at 3 and returns "foo". A returned line keeps its own
        // indentation.
        if (text.find_first_not_of(" \t\r", at) < end)
            return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

} // namespace

// An outcome other than the three named, "?" included, counts as an error, so the four counts add
// up to `finished`. `figures` is not touched here.
void Tally::count(const std::string &outcome) {
    ++finished;
    if (outcome == "PASS")
        ++passed;
    else if (outcome == "FAIL")
        ++failed;
    else if (outcome == "ABORTED")
        ++aborted;
    else
        ++errors;
}

// The text comes back raw, for comparisons; outcome_text() is the form to print.
std::string outcome_word(const json &record) {
    return text_field(record, "outcome").value_or("?");
}

std::string outcome_text(const json &record) {
    std::string text = outcome_word(record);
    if (const auto cause = text_field(record, "cause"))
        text += " " + *cause;
    return terminal_text(text);
}

std::string error_reason(const json &record) {
    if (outcome_word(record) != "ERROR")
        return "";
    std::string line;
    if (const auto log = text_field(record, "log"))
        line = first_line(*log);
    // The host's own ERROR records say why in the step that failed.
    const auto steps = record.find("steps");
    // The steps are searched only when the log gave no line. The first ERROR step ends the search
    // even if its output is blank.
    if (line.empty() && steps != record.end() && steps->is_array())
        for (const json &step : *steps)
            if (text_field(step, "outcome") == "ERROR") {
                line = first_line(text_field(step, "output").value_or(""));
                break;
            }
    constexpr std::string_view own = "merrow-station: ";
    if (line.compare(0, own.size(), own) == 0)
        line.erase(0, own.size());
    return terminal_text(line);
}

std::string failed_step(const json &record) {
    const std::string outcome = outcome_word(record);
    if (outcome == "PASS")
        return "";
    const auto cause = text_field(record, "cause");
    const auto steps = record.find("steps");
    // Remembered while the loop goes on, since a later step may still match the record's cause and
    // takes precedence.
    std::optional<std::string> first;
    if (steps != record.end() && steps->is_array())
        for (const json &step : *steps) {
            const auto step_outcome = text_field(step, "outcome");
            if (!step_outcome || *step_outcome == "PASS")
                continue;
            const auto name = text_field(step, "name");
            if (!name)
                continue;
            // Without the test of `cause`, a record and a step that both lack one would compare
            // equal, and that step would be taken as a match.
            if (cause && text_field(step, "cause") == cause)
                return terminal_text(*name);
            if (!first)
                first = name;
        }
    if (first)
        return terminal_text(*first);
    const auto limits = record.find("limits");
    if (limits != record.end() && limits->is_array())
        for (const json &limit : *limits)
            if (text_field(limit, "outcome") == "FAIL")
                if (const auto step = text_field(limit, "step"))
                    return terminal_text(*step);
    return "";
}

std::string duration_text(Clock::duration d) {
    // Cut to tenths, not rounded: 5290 ms is 52 tenths, "5.2 s", and 59999 ms stays "59.9 s". From
    // 600 tenths on minutes are shown: 63400 ms is 634 tenths, so 634 / 600 = 1 and 63 % 60 = 3
    // give "1 m 03 s".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    char buf[32];
    if (tenths < 600)
        std::snprintf(buf, sizeof buf, "%lld.%lld s", static_cast<long long>(tenths / 10),
                      static_cast<long long>(tenths % 10));
    else
        std::snprintf(buf, sizeof buf, "%lld m %02lld s", static_cast<long long>(tenths / 600),
                      static_cast<long long>(tenths / 10 % 60));
    return buf;
}

namespace {

Clock::duration record_duration(const json &record) {
    const auto ms = record.find("duration_ms");
    return std::chrono::milliseconds(
        ms != record.end() && ms->is_number_integer() ? ms->get<long long>() : 0);
}

void write_line(std::FILE *out, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed per line, so that a reader on a pipe gets each result as it happens and not when the
    // buffer fills.
    std::fflush(out);
}

class PlainView final : public View {
  public:
    // `file` is kept by reference and must outlive the view.
    PlainView(const StationFile &file, std::FILE *out) : file_(file), out_(out) {}

    void finished(const std::string &board, int attempt, const json &record, bool again,
                  const Tally &) override {
        std::string line = terminal_text(board) + "  " + outcome_text(record) + "  " +
                           duration_text(record_duration(record));
        if (const std::string why = error_reason(record); !why.empty())
            line += ": " + why;
        // A first attempt that is final gets no suffix. With `retries` 2, a first attempt to be
        // repeated ends in "(attempt 1 of 3, tried again)".
        if (attempt > 1 || again)
            line += "  (attempt " + std::to_string(attempt) + " of " +
                    std::to_string(file_.retries + 1) + (again ? ", tried again" : "") + ")";
        write_line(out_, line + "\n");
    }

    void end(const Tally &t) override { write_line(out_, summary(file_.station, t) + "\n"); }

    // Mixes two units: passed and failed are DUTs by their final verdict, while errors, aborted
    // and retests are attempts, so the numbers need not add up to `finished`.
    static std::string summary(const std::string &station, const Tally &t) {
        const Figures &f = t.figures.figures();
        return terminal_text(station) + ": " + std::to_string(t.finished) + " of " +
               counted(t.boards, "board") + " tested, " + std::to_string(f.passed) + " passed, " +
               std::to_string(f.final_failed()) + " failed, " + counted(f.errors, "error") + ", " +
               std::to_string(f.aborted) + " aborted; yield " + percent_text(f.yield()) +
               ", first pass " + percent_text(f.first_pass_yield()) + ", " +
               counted(f.retests, "retest");
    }

  private:
    const StationFile &file_;
    std::FILE *out_;
};

class JsonView final : public View {
  public:
    explicit JsonView(std::FILE *out) : out_(out) {}
    void finished(const std::string &, int, const json &record, bool, const Tally &) override {
        // Indent -1 keeps the record on one line, and `replace` substitutes invalid UTF-8, on
        // which dump() would otherwise throw.
        write_line(out_, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }

  private:
    std::FILE *out_;
};

} // namespace

std::string batch_summary(const std::string &station, const Tally &tally) {
    return PlainView::summary(station, tally);
}

std::unique_ptr<View> make_plain_view(const StationFile &file, std::FILE *out) {
    return std::make_unique<PlainView>(file, out);
}

std::unique_ptr<View> make_json_view(std::FILE *out) {
    return std::make_unique<JsonView>(out);
}

} // namespace station
