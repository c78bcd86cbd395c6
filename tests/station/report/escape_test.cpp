// Outside text (logs, causes, station names) stays text in the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <ostream>
#include <string>

#include "station/report/escape.h"

namespace {

using station::report::html_escape;
using station::report::inline_script;
using station::report::script_json;

// The description is also the test's name, and ScriptJson compares it with "not UTF-8" to find its
// one exception, so renaming that case means changing the test as well.
struct Case {
    const char *what;
    std::string in;
    std::string html; // html_escape(in)
    std::string json; // script_json of the string
};

// Entities already in the text are escaped again, so the page shows them as they were written. The
// byte 0xff passes through the HTML unchanged but becomes U+FFFD in the JSON. The line separator
// strings are split because a hex escape takes in every hex digit that follows, and "b" and "c"
// are hex digits.
const Case cases[] = {
    {"plain", "no-5ghz-ap", "no-5ghz-ap", "\"no-5ghz-ap\""},
    {"end of script", "</script><script>alert(1)</script>",
     "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;",
     "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
    {"comment opener", "<!-- x -->", "&lt;!-- x --&gt;", "\"\\u003c!-- x --\\u003e\""},
    {"attribute breakout", "\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;",
     "\"\\\" onmouseover='x'\""},
    {"entity", "&amp; &lt;", "&amp;amp; &amp;lt;", "\"\\u0026amp; \\u0026lt;\""},
    {"line separators",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c",
     "a\xe2\x80\xa8"
     "b\xe2\x80\xa9"
     "c",
     "\"a\\u2028b\\u2029c\""},
    {"not UTF-8", "bad \xff byte", "bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
    {"other UTF-8", "Fehler: Zeitüberschreitung", "Fehler: Zeitüberschreitung",
     "\"Fehler: Zeitüberschreitung\""},
    {"newlines", "line 1\nline 2\t<b>", "line 1\nline 2\t&lt;b&gt;",
     "\"line 1\\nline 2\\t\\u003cb\\u003e\""},
};

// Names the case in a failure, not its bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.what;
}

class Escape : public testing::TestWithParam<Case> {};

TEST_P(Escape, HtmlText) {
    EXPECT_EQ(html_escape(GetParam().in), GetParam().html);
}

TEST_P(Escape, ScriptJson) {
    const std::string out = script_json(nlohmann::json(GetParam().in));
    EXPECT_EQ(out, GetParam().json);
    // With no "<" left at all, neither a closing tag nor a comment can begin inside the script
    // block.
    EXPECT_EQ(out.find('<'), std::string::npos);
    // What the page's script reads back is the text itself (bad bytes aside).
    if (std::string(GetParam().what) != "not UTF-8") {
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), GetParam().in);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Escape, testing::ValuesIn(cases), [](const auto &info) {
    std::string name;
    for (const char c : std::string(info.param.what)) {
        // Turns "not UTF-8" into "not_UTF_8". The cast is needed because isalnum is undefined for
        // negative char values. Descriptions must still differ after this, as test names have to
        // be unique.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

// An object with one key whose value is an array, so hostile text stands in both places.
TEST(EscapeJson, KeysAreEscapedToo) {
    const nlohmann::json value = {{"</script>", {"<!--", 1}}};
    const std::string out = script_json(value);
    EXPECT_EQ(out.find('<'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(out), value);
}

struct ScriptCase {
    std::string in, out;
};

// Only "<" before "/script", in any letter case, or before "!--" is replaced, with \x3C, which
// means the same inside a string literal. A comparison, the shorter "</scrip" and a "<" at the
// very end stay as they are.
const ScriptCase script_cases[] = {
    {"var a = 1 < 2;", "var a = 1 < 2;"},           {"s = '</script>';", "s = '\\x3C/script>';"},
    {"s = '</SCRIPT >';", "s = '\\x3C/SCRIPT >';"}, {"s = '<!-- x';", "s = '\\x3C!-- x';"},
    {"s = '</scrip';", "s = '</scrip';"},           {"<", "<"},
};

TEST(InlineScript, NeitherEndNorCommentSurvives) {
    for (const auto &c : script_cases) {
        EXPECT_EQ(inline_script(c.in), c.out) << c.in;
    }
}

} // namespace
