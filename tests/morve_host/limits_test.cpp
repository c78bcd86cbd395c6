// The limits file as line software writes it: the documented example is taken
// as it stands, and every kind of bad file is refused with its line and why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "morve_host/limits.h"

namespace {

using morve_host::Limits;
using morve_host::read_limits;

// Binary mode keeps the bytes exact, which the size and content checks rely on. The temporary
// stream is flushed and closed before the path is returned, and a file left under the same name is
// overwritten.
std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

constexpr const char *kExample = R"([bands]
required = ["2.4", "5"]     # seen, whatever the board reports

[[reference]]
ssid = "bench-24"
band = "2.4"
signal_min = -70
signal_max = -10

[count]
min_per_band = { "2.4" = 1, "5" = 1 }

[time]
max_step_ms = 15000
max_run_ms = 30000
)";

TEST(Limits, TheDocumentedExampleIsReadAsItStands) {
    std::string error;
    const auto limits = read_limits(write_file("example.toml", kExample), error);
    ASSERT_TRUE(limits) << error;
    EXPECT_EQ(limits->required_bands, (std::vector<std::string>{"2.4", "5"}));
    ASSERT_EQ(limits->references.size(), 1U);
    const morve_host::ReferenceLimit &r = limits->references[0];
    EXPECT_EQ(r.ssid, "bench-24");
    // The reference is named by its ssid alone, so the bssid stays unset.
    EXPECT_FALSE(r.bssid);
    EXPECT_EQ(r.band, "2.4");
    EXPECT_EQ(r.signal_min, -70);
    EXPECT_EQ(r.signal_max, -10);
    EXPECT_EQ(limits->min_per_band, (std::map<std::string, int>{{"2.4", 1}, {"5", 1}}));
    EXPECT_EQ(limits->max_step_ms, 15000);
    EXPECT_EQ(limits->max_run_ms, 30000);
}

// The record names its plan and holds the file as read, byte for byte.
TEST(Limits, ThePlanAndTheFileAsReadAreKept) {
    const std::string text =
        std::string("[plan]\nname = \"line-a\"\nversion = \"3.1\"\n") + kExample;
    std::string error;
    const auto limits = read_limits(write_file("plan.toml", text), error);
    ASSERT_TRUE(limits) << error;
    EXPECT_EQ(limits->plan_name, "line-a");
    EXPECT_EQ(limits->plan_version, "3.1");
    // The text includes the comment and spacing of kExample, so content rebuilt from the parsed
    // values would not match.
    EXPECT_EQ(limits->content, text);
    const auto without = read_limits(write_file("no-plan.toml", kExample), error);
    ASSERT_TRUE(without) << error;
    EXPECT_FALSE(without->plan_name);
    EXPECT_FALSE(without->plan_version);
}

TEST(Limits, ReferencesByBssidAreKeptInLowerCaseAndPartsMayBeLeftOut) {
    std::string error;
    const auto limits = read_limits(write_file("bssid.toml", R"([[reference]]
bssid = "02:00:00:00:0A:FF"
band = "5"
signal_min = -80

[[reference]]
ssid = "lab-2g"
bssid = "02:00:00:00:03:00"
band = "2.4"
)"),
                                    error);
    ASSERT_TRUE(limits) << error;
    ASSERT_EQ(limits->references.size(), 2U);
    // The file says 0A:FF; the bssid is normalised to lower case as it is read.
    EXPECT_EQ(limits->references[0].bssid, "02:00:00:00:0a:ff");
    EXPECT_FALSE(limits->references[0].ssid);
    // A window may be open at one end: signal_min = -80 alone is accepted and no upper limit is
    // filled in.
    EXPECT_FALSE(limits->references[0].signal_max);
    EXPECT_EQ(limits->references[1].ssid, "lab-2g");
    // Tables missing from the file leave empty containers and unset budgets. That differs from a
    // table that is present but empty, which kBadFiles expects to be refused.
    EXPECT_TRUE(limits->required_bands.empty());
    EXPECT_TRUE(limits->min_per_band.empty());
    EXPECT_FALSE(limits->max_step_ms);
    EXPECT_FALSE(limits->max_run_ms);
}

struct BadFile {
    // Used both as the file's name and as the test's name, so it must be unique and hold only
    // letters, digits and underscores.
    const char *name;
    const char *text;
    int line;
    const char *reason; // part of the message after "PATH:LINE: "
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadFile;
// otherwise a failing case is shown as raw bytes.
[[maybe_unused]] void PrintTo(const BadFile &c, std::ostream *os) {
    *os << c.name;
}

class BadLimits : public testing::TestWithParam<BadFile> {};

TEST_P(BadLimits, AreRefusedWithTheirLineAndWhy) {
    const BadFile &c = GetParam();
    const std::string path = write_file(std::string(c.name) + ".toml", c.text);
    std::string error;
    EXPECT_FALSE(read_limits(path, error));
    // The path is part of the expected text, so the message must repeat it exactly as it was
    // passed in. Searching backwards from position 0 can match only at the start, which makes the
    // next check a prefix test.
    const std::string head = path + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(error.rfind(head, 0), 0U) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

const BadFile kBadFiles[] = {
    {"not_toml", "[bands]\nrequired = [\"2.4\"\n", 2, ""},
    {"unknown_table", "[bands]\nrequired = [\"5\"]\n[power]\nmax = 3\n", 3, "unknown key 'power'"},
    {"unknown_key", "[time]\nmax_step_ms = 10\nmax_walk_ms = 3\n", 3, "unknown key 'max_walk_ms'"},
    {"bands_not_a_table", "bands = 5\n", 1, "'bands' must be a table"},
    {"required_not_an_array", "[bands]\nrequired = \"5\"\n", 2, "array"},
    {"unknown_band", "[bands]\nrequired = [\"2.4\", \"6\"]\n", 2, "\"2.4\" or \"5\""},
    {"band_twice", "[bands]\nrequired = [\"5\",\n \"5\"]\n", 3, "required twice"},
    {"reference_unnamed", "[[reference]]\nband = \"5\"\n", 1, "ssid or a bssid"},
    {"reference_without_band", "\n[[reference]]\nssid = \"x\"\n", 2, "needs a band"},
    {"reference_as_table", "[reference]\nssid = \"x\"\nband = \"5\"\n", 1, "[[reference]]"},
    {"reference_bad_bssid", "[[reference]]\nbssid = \"02:00:00:00:01\"\nband = \"5\"\n", 2,
     "six hex pairs"},
    {"reference_empty_ssid", "[[reference]]\nssid = \"\"\nband = \"5\"\n", 2, "non-empty"},
    {"signal_not_integer", "[[reference]]\nssid = \"x\"\nband = \"5\"\nsignal_min = \"-70\"\n", 4,
     "integer"},
    {"signal_out_of_range", "[[reference]]\nssid = \"x\"\nband = \"5\"\nsignal_max = 10\n", 4,
     "from -200 to 0"},
    {"signal_window_upside_down",
     "[[reference]]\nssid = \"x\"\nband = \"5\"\nsignal_min = -10\nsignal_max = -70\n", 5,
     "below signal_min"},
    {"reference_unknown_key", "[[reference]]\nssid = \"x\"\nband = \"5\"\nchannel = 36\n", 4,
     "unknown key 'channel'"},
    {"count_unknown_band", "[count]\nmin_per_band = { \"6\" = 1 }\n", 2, "\"2.4\" or \"5\""},
    {"count_negative", "[count]\nmin_per_band = { \"5\" = -1 }\n", 2, "from 1"},
    {"count_unknown_key", "[count]\nmin_per_band = { \"5\" = 1 }\nmin = 1\n", 3,
     "unknown key 'min'"},
    {"reference_bssid_with_dashes", "[[reference]]\nbssid = \"02-00-00-00-01-00\"\nband = \"5\"\n",
     2, "six hex pairs"},
    // Limits that can never fail or never pass.
    {"empty_file", "", 1, "no limit"},
    {"only_comments", "# nothing yet\n\n", 1, "no limit"},
    {"no_band_required", "[bands]\nrequired = []\n", 2, "empty"},
    {"bands_without_required", "\n[bands]\n", 2, "sets no limit"},
    {"no_reference", "reference = []\n", 1, "sets no limit"},
    {"count_of_no_band", "[count]\nmin_per_band = {}\n", 2, "empty"},
    {"count_without_min_per_band", "[count]\n", 1, "sets no limit"},
    {"count_zero", "[count]\nmin_per_band = { \"2.4\" = 0 }\n", 2, "from 1 to 20"},
    {"count_beyond_the_table", "[count]\nmin_per_band = { \"5\" = 21 }\n", 2, "from 1 to 20"},
    {"counts_beyond_the_table_together", "[count]\nmin_per_band = { \"2.4\" = 15, \"5\" = 10 }\n",
     2, "the table keeps 20"},
    {"signal_min_zero", "[[reference]]\nssid = \"x\"\nband = \"5\"\nsignal_min = 0\n", 4,
     "from -200 to -1"},
    {"time_without_a_budget", "[time]\n", 1, "sets no limit"},
    {"count_not_a_table", "[count]\nmin_per_band = 1\n", 2, "must be a table"},
    {"time_zero", "[time]\nmax_run_ms = 0\n", 2, "from 1"},
    {"time_fraction", "[time]\nmax_step_ms = 1.5\n", 2, "integer"},
    {"plan_unknown_key", "[plan]\nname = \"a\"\nowner = \"b\"\n", 3, "unknown key 'owner'"},
    {"plan_name_empty", "[plan]\nname = \"\"\n", 2, "plan name must be a text"},
    {"plan_version_number", "[plan]\nversion = 3\n", 2, "plan version must be a text"},
};

INSTANTIATE_TEST_SUITE_P(Files, BadLimits, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile> &i) { return i.param.name; });

// These values sit just inside the refusals in kBadFiles: 10 + 10 fills the table's 20 exactly,
// and a signal_min of -1 is the highest taken, as 0 is refused.
TEST(Limits, TheWidestLimitsThatCanStillFailAreTaken) {
    std::string error;
    const auto limits = read_limits(write_file("widest.toml", R"([count]
min_per_band = { "2.4" = 10, "5" = 10 }
[[reference]]
ssid = "x"
band = "5"
signal_min = -1
)"),
                                    error);
    ASSERT_TRUE(limits) << error;
    EXPECT_EQ(limits->min_per_band, (std::map<std::string, int>{{"2.4", 10}, {"5", 10}}));
    EXPECT_EQ(limits->min_per_band_line, 2U);
    ASSERT_EQ(limits->references.size(), 1U);
    EXPECT_EQ(limits->references[0].signal_min, -1);
    EXPECT_EQ(limits->references[0].line, 3U);
}

TEST(Limits, AFileThatCannotBeReadIsRefused) {
    const std::string dir = testing::TempDir() + "limits-dir";
    // The result is not checked, so a directory left by an earlier run does no harm. On Linux a
    // directory can be opened for reading although reads from it fail, so this path covers a
    // different failure from the missing file.
    mkdir(dir.c_str(), 0700);
    for (const std::string &path : {testing::TempDir() + "no-such-limits.toml", dir}) {
        std::string error;
        EXPECT_FALSE(read_limits(path, error)) << path;
        EXPECT_EQ(error.rfind(path + ":0: cannot read", 0), 0U) << error;
    }
}

// The record carries the file whole: one of the most bytes is taken, one more is not.
TEST(Limits, AFileIsTakenUpToItsBoundAndNoFurther) {
    // The trailing # turns the padding into a comment, so the file stays valid TOML at any length
    // and only its size can get it refused.
    const std::string limits = "[bands]\nrequired = [\"2.4\"]\n#";
    // The text before the padding is 28 bytes, so with the 65536 named in the refusal below, 65508
    // x's bring the file exactly to the bound.
    const std::string at_bound =
        limits + std::string(morve_host::most_limits_bytes - limits.size(), 'x');
    std::string error;
    const auto taken = read_limits(write_file("at-bound.toml", at_bound), error);
    ASSERT_TRUE(taken) << error;
    EXPECT_EQ(taken->content, at_bound);
    const std::string path = write_file("beyond.toml", at_bound + "x");
    EXPECT_FALSE(read_limits(path, error));
    // The whole message is compared, so changing the bound or the wording means changing this line
    // too.
    EXPECT_EQ(error, path + ":0: larger than 65536 bytes: no limits file");
}

} // namespace
