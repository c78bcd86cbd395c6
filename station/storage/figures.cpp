/*
 * Keeps a batch's figures up to date attempt by attempt and turns them into percentages, text and
 * JSON. FigureCounter::add() remembers per DUT whether it has been judged and whether its latest
 * verdict was a pass, which is enough to correct the totals without keeping the attempts. The
 * yields are worked out from those totals on request, and an absent yield stays nullopt until it
 * is printed as "-" or null.
 */
#include "station/storage/figures.h"

#include <cstdio>

namespace station {
namespace {

std::optional<double> share(std::int64_t part, std::int64_t whole) {
    if (whole == 0)
        return std::nullopt;
    return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

nlohmann::json percent_json(std::optional<double> yield) {
    if (!yield)
        return nullptr;
    // One decimal, as every view shows it.
    char text[16];
    // Rounded by way of text so that JSON carries the figure percent_text() prints: 6 of 7 is
    // 85.714..., stored as 85.7.
    std::snprintf(text, sizeof text, "%.1f", *yield);
    return std::stod(text);
}

} // namespace

std::optional<double> Figures::yield() const {
    return share(passed, judged);
}

std::optional<double> Figures::first_pass_yield() const {
    return share(first_pass, judged);
}

std::string percent_text(std::optional<double> yield) {
    if (!yield)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", *yield);
    return text;
}

nlohmann::json figures_json(const Figures &f) {
    return {{"tested", f.tested},
            {"judged", f.judged},
            {"passed", f.passed},
            {"first_pass", f.first_pass},
            {"retests", f.retests},
            {"failed", f.failed},
            {"errors", f.errors},
            {"aborted", f.aborted},
            {"yield", percent_json(f.yield())},
            {"first_pass_yield", percent_json(f.first_pass_yield())}};
}

std::optional<std::string> dut_of(const nlohmann::json &record) {
    if (!record.is_object())
        return std::nullopt;
    // Tried in order of preference; a missing, non-text or empty value falls through to the next.
    for (const auto &[object, key] :
         {std::pair{"dut", "serial"}, {"board", "id"}, {"board", "mac"}}) {
        const auto o = record.find(object);
        if (o == record.end() || !o->is_object())
            continue;
        const auto v = o->find(key);
        if (v != o->end() && v->is_string() && !v->get<std::string>().empty())
            return v->get<std::string>();
    }
    return std::nullopt;
}

bool is_verdict(const std::string &outcome) {
    return outcome == "PASS" || outcome == "FAIL";
}

// Attempts must come in the order they started, since the first verdict seen fixes `first_pass`.
// FAIL then PASS for one DUT gives judged 1, first_pass 0, retests 1, passed 1, failed 1.
void FigureCounter::add(const std::string &dut, const std::string &outcome) {
    auto [it, fresh] = duts_.try_emplace(dut);
    Dut &d = it->second;
    if (fresh)
        ++figures_.tested;
    if (outcome == "FAIL")
        ++figures_.failed;
    else if (outcome == "ABORTED")
        ++figures_.aborted;
    else if (outcome != "PASS")
        ++figures_.errors;
    if (!is_verdict(outcome))
        return;
    const bool pass = outcome == "PASS";
    if (!d.judged) {
        d.judged = true;
        ++figures_.judged;
        if (pass)
            ++figures_.first_pass;
    } else {
        ++figures_.retests;
        // Takes back the DUT's earlier pass before the new verdict is counted: PASS then PASS
        // leaves `passed` at 1, PASS then FAIL at 0.
        if (d.passed)
            --figures_.passed;
    }
    d.passed = pass;
    if (pass)
        ++figures_.passed;
}

} // namespace station
