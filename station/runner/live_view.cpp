// The live view: redrawn in place with the terminal's own cursor movements,
// each line cut to the terminal's width so that none wraps (a wrapped line
// would throw the redraw's line count off).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "station/plural.h"
#include "station/runner/view.h"
#include "station/table.h"
#include "station/terminal_text.h"

namespace station {
namespace {

using nlohmann::json;

// `since` and `outcome` together tell a board's state: neither set is waiting, `since` set is
// running, an outcome without `since` is finished. The two are not set at once, as started()
// clears the outcome and finished() clears `since`.
struct BoardLine {
    std::string shown_id;
    std::string step = "waiting";
    std::optional<Clock::time_point> since;
    // The length of the last attempt, shown once `since` is empty.
    Clock::duration took{};
    std::string outcome;      // "" while it runs
    std::string outcome_word; // PASS, FAIL, ... for the colour
    int attempt = 0;
};

// The first `width` characters of `text`, never half of one.
std::string cut_to(const std::string &text, std::size_t width) {
    // A byte of the form 10xxxxxx continues a UTF-8 character and is not counted. The cut falls
    // where character width + 1 begins: "naïve" cut to 3 gives "naï", which is 4 bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == width)
            return text.substr(0, i);
    return text;
}

// Green, red and magenta, with yellow for any other word. The colour stays on until it is reset,
// which draw() does at the end of the line.
const char *colour_of(const std::string &outcome) {
    if (outcome == "PASS")
        return "\x1b[32m";
    if (outcome == "FAIL")
        return "\x1b[31m";
    if (outcome == "ABORTED")
        return "\x1b[35m";
    return "\x1b[33m";
}

// Events only change the lines and set dirty_; drawing is left to tick() and end(). Nothing here
// locks, so the calls must not overlap.
class LiveView final : public View {
  public:
    LiveView(const StationFile &file, std::FILE *out, bool colour)
        : file_(file), out_(out), colour_(colour), begun_(Clock::now()) {
        for (const auto &board : file.boards) {
            order_.push_back(board.id);
            lines_[board.id].shown_id = terminal_text(board.id);
            // Taken over all boards, also those that may be hidden, so that the first column keeps
            // its width when other boards come into view.
            width_ = std::max(width_, text_width(lines_[board.id].shown_id));
        }
    }

    void started(const std::string &board, int attempt, Clock::time_point at) override {
        auto &line = lines_[board];
        // A fresh line drops the outcome and time of the attempt before. shown_id is carried over
        // because only the constructor works it out.
        BoardLine fresh;
        fresh.shown_id = line.shown_id;
        line = fresh;
        line.step = "starting";
        line.since = at;
        line.attempt = attempt;
        dirty_ = true;
    }

    void step(const std::string &board, const std::string &name) override {
        lines_[board].step = terminal_text(name);
        dirty_ = true;
    }

    void finished(const std::string &board, int attempt, const json &record, bool again,
                  const Tally &) override {
        auto &line = lines_[board];
        // Must come before `since` is cleared, as the time is measured from it.
        line.took = line.since ? Clock::now() - *line.since : Clock::duration{};
        line.since.reset();
        line.outcome_word = outcome_word(record);
        line.outcome = outcome_text(record);
        if (const std::string why = error_reason(record); !why.empty())
            line.outcome += ": " + why;
        if (again)
            line.outcome += " (to try again)";
        else if (attempt > 1)
            line.outcome += " (attempt " + std::to_string(attempt) + ")";
        // The last step begun is not always the one that failed (the host
        // closes after a failed open).
        if (const std::string failed = failed_step(record); !failed.empty())
            line.step = failed;
        else if (again)
            line.step = "waiting";
        dirty_ = true;
    }

    // Keeps the running times moving while no board reports anything; tick() uses the same 200 ms.
    std::optional<Clock::duration> tick_every() const override {
        return std::chrono::milliseconds(200);
    }

    void tick(Clock::time_point now, const Tally &tally) override {
        // A change is drawn at the next tick, however recent the last frame; without one, a frame
        // is left until it is 200 ms old.
        if (!dirty_ && now - drawn_at_ < std::chrono::milliseconds(200))
            return;
        draw(now, tally);
    }

    // Draws whatever dirty_ says, so the last frame holds the final figures.
    void end(const Tally &tally) override { draw(Clock::now(), tally); }

  private:
    void draw(Clock::time_point now, const Tally &tally) {
        // Asked again for each frame, so that a resized terminal is followed.
        winsize ws{};
        const bool sized = ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
        const std::size_t cols = sized ? ws.ws_col : 80;
        // Never below 5, so boards_to_show gets room for at least 2 and its `room - 1` cannot wrap
        // round.
        const std::size_t rows = sized && ws.ws_row > 4 ? ws.ws_row : 24;

        std::string frame;
        // ESC [ n F takes the cursor up n lines, to the start of the frame before.
        if (drawn_lines_ > 0)
            frame += "\x1b[" + std::to_string(drawn_lines_) + "F";
        std::size_t count = 0;
        auto put = [&](const std::string &text, const std::string &tail, const char *colour) {
            // The last column stays free, as a line that fills it can wrap on some terminals.
            std::string shown = cut_to(text + tail, cols - 1);
            frame += "\x1b[2K";
            // Colour goes on after the cut, so its escape codes are neither counted nor cut in
            // half. When more than `text` is left, `shown` begins with all of `text`, and only the
            // tail is coloured.
            if (colour_ && colour != nullptr && shown.size() > text.size()) {
                frame += text + colour + shown.substr(text.size()) + "\x1b[0m";
            } else {
                frame += shown;
            }
            frame += "\n";
            ++count;
        };

        put(terminal_text(file_.station) + ": " + counted(file_.boards.size(), "board") + ", " +
                std::to_string(file_.parallel) + " at once",
            "", nullptr);
        // Three rows are held back: the heading, the progress line and the one below, where the
        // cursor rests. Of 24 rows, 21 are left for boards.
        const auto shown = boards_to_show(rows - 3);
        // Board, step and time in columns that stay put from frame to frame.
        Table columns = Table::headless({false, false, true});
        columns.at_least(0, width_);
        columns.at_least(1, 20);
        columns.at_least(2, 8);
        for (const auto &id : shown) {
            const auto &line = lines_.at(id);
            const auto elapsed = line.since ? now - *line.since : line.took;
            // A board that has not run yet shows no time; one waiting to try again shows that of
            // its last attempt.
            columns.add({line.shown_id, line.step,
                         line.since || !line.outcome.empty() ? duration_text(elapsed) : ""});
        }
        const auto heads = columns.lines();
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const auto &line = lines_.at(shown[i]);
            const std::string head = heads[i] + "  ";
            if (line.outcome.empty())
                put(head, line.since ? "running" : "", nullptr);
            else
                put(head, line.outcome, colour_of(line.outcome_word));
        }
        if (shown.size() < order_.size())
            put(hidden_text(shown), "", nullptr);
        put(progress(tally, cols, now), "", nullptr);
        std::fwrite(frame.data(), 1, frame.size(), out_);
        std::fflush(out_);
        // How far the next frame has to go back up.
        drawn_lines_ = count;
        drawn_at_ = now;
        dirty_ = false;
    }

    // Also true of a failed board waiting to try again, whose outcome stays until started() clears
    // it.
    bool did_not_pass(const BoardLine &line) const {
        return !line.since && !line.outcome.empty() && line.outcome_word != "PASS";
    }

    // Every board when they fit; else, so that none that failed is hidden,
    // first those that did not pass, then the running ones, then the latest
    // to pass; those that did not pass on top, each part in the file's order.
    std::vector<std::string> boards_to_show(std::size_t room) const {
        if (order_.size() <= room)
            return order_;
        std::vector<std::string> picked;
        auto pick = [&](auto begin, auto end, auto wanted) {
            // One row is kept for the line on hidden boards. With room for 21, 5 failed, 8 running
            // and 50 passed, this picks 5, 8 and 7. No board is picked twice, as the three tests
            // exclude one another; waiting boards are not picked.
            for (auto it = begin; it != end && picked.size() < room - 1; ++it)
                if (wanted(lines_.at(*it)))
                    picked.push_back(*it);
        };
        pick(order_.begin(), order_.end(), [&](const BoardLine &l) { return did_not_pass(l); });
        pick(order_.begin(), order_.end(), [](const BoardLine &l) { return l.since.has_value(); });
        // Walks the file's order backwards, so the passed boards furthest down the file are taken.
        pick(order_.rbegin(), order_.rend(),
             [](const BoardLine &l) { return !l.since && l.outcome_word == "PASS"; });
        auto is_picked = [&](const std::string &id) {
            return std::find(picked.begin(), picked.end(), id) != picked.end();
        };
        std::vector<std::string> ordered;
        for (const auto &id : order_)
            if (is_picked(id) && did_not_pass(lines_.at(id)))
                ordered.push_back(id);
        for (const auto &id : order_)
            if (is_picked(id) && !did_not_pass(lines_.at(id)))
                ordered.push_back(id);
        return ordered;
    }

    // "(12 more boards not shown: 10 passed, 2 waiting)"
    std::string hidden_text(const std::vector<std::string> &shown) const {
        // `other` is not empty when the boards that did not pass are too many for the room by
        // themselves.
        std::size_t passed = 0, running = 0, waiting = 0, other = 0;
        for (const auto &id : order_) {
            if (std::find(shown.begin(), shown.end(), id) != shown.end())
                continue;
            const BoardLine &l = lines_.at(id);
            if (l.since)
                ++running;
            else if (l.outcome.empty())
                ++waiting;
            else if (l.outcome_word == "PASS")
                ++passed;
            else
                ++other;
        }
        std::string text = "(" +
                           counted(order_.size() - shown.size(), "more board", "more boards") +
                           " not shown:";
        // Becomes a comma after the first part written, so counts of zero leave no stray one.
        const char *sep = " ";
        auto part = [&](std::size_t n, const char *what) {
            if (n > 0) {
                text += sep + std::to_string(n) + " " + what;
                sep = ", ";
            }
        };
        part(passed, "passed");
        part(running, "running");
        part(waiting, "waiting");
        part(other, "not passed");
        return text + ")";
    }

    std::string progress(const Tally &t, std::size_t cols, Clock::time_point now) const {
        // 80 columns give a bar of 20, 90 or more give 30, and 60 or fewer give 10.
        const std::size_t bar = std::min<std::size_t>(30, cols > 60 ? cols - 60 : 10);
        // Multiplied before dividing, or the whole-number result would be 0 until the end: 5 of 8
        // boards in a bar of 20 fill 100 / 8 = 12. `finished` must not exceed `boards`, or `bar -
        // full` would wrap round.
        const std::size_t full = t.boards == 0 ? 0 : bar * t.finished / t.boards;
        std::string text = "[" + std::string(full, '#') + std::string(bar - full, '-') + "] ";
        text += std::to_string(t.finished) + "/" + std::to_string(t.boards) + "  ";
        const Figures &f = t.figures.figures();
        text += "yield " + percent_text(f.yield());
        text += " (" + std::to_string(f.passed) + " passed, " + std::to_string(f.final_failed()) +
                " failed, " + counted(f.errors, "error");
        if (f.aborted > 0)
            text += ", " + std::to_string(f.aborted) + " aborted";
        text += ")  " + duration_text(now - begun_);
        return text;
    }

    // Borrowed and read again for each frame, so the StationFile must outlive the view.
    const StationFile &file_;
    std::FILE *out_;
    bool colour_;
    Clock::time_point begun_;
    // Decides which boards are drawn and in what order; the map below sorts by id and serves for
    // look-up only.
    std::vector<std::string> order_;
    std::map<std::string, BoardLine> lines_;
    std::size_t width_ = 0;
    std::size_t drawn_lines_ = 0;
    Clock::time_point drawn_at_{};
    bool dirty_ = true;
};

} // namespace

std::unique_ptr<View> make_live_view(const StationFile &file, std::FILE *out, bool colour) {
    return std::make_unique<LiveView>(file, out, colour);
}

} // namespace station
