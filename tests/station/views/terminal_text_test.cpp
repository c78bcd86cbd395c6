// The one way board text reaches a terminal: controls and broken UTF-8
// visible, printable text as it is.
#include <gtest/gtest.h>

#include "station/terminal_text.h"

namespace {

struct Case {
    const char *name;
    // Strings rather than char pointers, because one input holds a NUL and needs its length given.
    std::string in, out;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

const Case cases[] = {
    {"plain_text_unchanged", "scan-timeout 5.2 s", "scan-timeout 5.2 s"},
    {"printable_utf8_unchanged", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb6",
     "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb6"},
    {"window_title_and_clear", "\x1b]0;T\x07\x1b[2J", "\\x1b]0;T\\x07\\x1b[2J"},
    {"line_breaks_and_tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
    {"nul_and_del", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
    {"c1_csi_as_a_code_point",
     "\xc2\x9b"
     "2J",
     "\\u009b2J"},
    {"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"first_printable_after_c1", "\xc2\xa0", "\xc2\xa0"},
    {"raw_c1_byte",
     "\x9b"
     "2J",
     "\\x9b2J"},
    {"stray_continuation", "a\x80z", "a\\x80z"},
    {"overlong_escape", "\xc0\x9b", "\\xc0\\x9b"},
    {"overlong_three_bytes", "\xe0\x80\x9b", "\\xe0\\x80\\x9b"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut_at_the_end", "ok\xe6\x97", "ok\\xe6\\x97"},
    {"bad_lead_then_escape", "\xe6\x1b[", "\\xe6\\x1b["},
};

class TerminalText : public testing::TestWithParam<Case> {};

TEST_P(TerminalText, ShowsControlsAndBrokenBytesAndKeepsTheRest) {
    EXPECT_EQ(station::terminal_text(GetParam().in), GetParam().out);
}

// gtest takes only letters, digits and underscores in these names, and each name once.
INSTANTIATE_TEST_SUITE_P(Texts, TerminalText, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
