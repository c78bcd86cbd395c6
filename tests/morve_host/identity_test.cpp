// What the record says of the plug-in file and of the run, read from real
// files: the build ID as binutils reads it, ELF files cut or bent every way,
// the plug-in's package as dpkg-query tells it, and the run id's form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "morve_host/identity.h"
#include "record/run_id.h"

namespace {

using morve_host::gnu_build_id;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string write_file(const std::string &name, const std::string &bytes) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The build ID as readelf prints it, or "" without one.
std::string readelf_build_id(const std::string &path) {
    const std::string out = testing::TempDir() + "readelf.out";
    const std::string command = "readelf -n '" + path + "' >" + out + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return "";
    }
    std::smatch m;
    const std::string text = read_file(out);
    return std::regex_search(text, m, std::regex("Build ID: ([0-9a-f]+)")) ? m[1].str() : "";
}

TEST(BuildId, IsTheOneBinutilsReads) {
    for (const std::string path : {MERROW_LIBRARY_FILE, NOT_A_PLUGIN_PATH}) {
        const std::string want = readelf_build_id(path);
        ASSERT_FALSE(want.empty()) << path << " has no build ID for readelf";
        EXPECT_EQ(gnu_build_id(path), want) << path;
    }
}

// The library's bytes bent one way; none may be read past, and none carries
// a build ID any more unless the bend left the note whole.
struct Bend {
    const char *name;
    void (*apply)(std::string &elf);
};

void set32(std::string &f, size_t at, uint32_t v) {
    if (at + 4 <= f.size()) {
        for (int i = 0; i < 4; ++i) {
            f[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        }
    }
}

// Offset of the build-ID note's header in the file (found by its name).
size_t note_at(const std::string &f) {
    const size_t name = f.find(std::string("GNU\0", 4), 0);
    for (size_t at = name; at != std::string::npos; at = f.find(std::string("GNU\0", 4), at + 1)) {
        if (at >= 12 && static_cast<unsigned char>(f[at - 4]) == 3 && f[at - 12] == 4) {
            return at - 12;
        }
    }
    return std::string::npos;
}

const Bend kBends[] = {
    {"empty", [](std::string &f) { f.clear(); }},
    {"header_cut", [](std::string &f) { f.resize(30); }},
    {"not_elf", [](std::string &f) { f[1] = 'X'; }},
    {"unknown_class", [](std::string &f) { f[4] = 7; }},
    {"other_byte_order", [](std::string &f) { f[5] = 2; }},
    {"program_headers_past_the_end", [](std::string &f) { set32(f, 32, 0x7ffffff0); }},
    {"program_header_entries_too_small",
     [](std::string &f) {
         f[54] = 8;
         f[55] = 0;
     }},
    {"cut_inside_the_note", [](std::string &f) { f.resize(note_at(f) + 20); }},
    {"note_name_too_long", [](std::string &f) { set32(f, note_at(f), 0xfffffff0); }},
    {"note_descriptor_too_long", [](std::string &f) { set32(f, note_at(f) + 4, 0xfffffff0); }},
    {"note_of_another_type", [](std::string &f) { set32(f, note_at(f) + 8, 1); }},
};

class BentElf : public testing::TestWithParam<Bend> {};

TEST_P(BentElf, CarriesNoBuildId) {
    std::string f = read_file(MERROW_LIBRARY_FILE);
    ASSERT_NE(note_at(f), std::string::npos);
    GetParam().apply(f);
    const std::string path = write_file(std::string("bent-") + GetParam().name, f);
    EXPECT_EQ(gnu_build_id(path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, BentElf, testing::ValuesIn(kBends),
                         [](const testing::TestParamInfo<Bend> &i) { return i.param.name; });

TEST(BuildId, NoneForAFileThatIsNotThere) {
    EXPECT_EQ(gnu_build_id(testing::TempDir() + "no-such.so"), std::nullopt);
}

// What dpkg-query itself says of `package`, asked through the shell.
std::string dpkg_query_version(const std::string &package) {
    const std::string out = testing::TempDir() + "dpkg-query.out";
    const std::string command =
        "dpkg-query --show --showformat='${Version}' " + package + " >" + out + " 2>/dev/null";
    return std::system(command.c_str()) == 0 ? read_file(out) : "";
}

const char kDpkgQuery[] = "/usr/bin/dpkg-query";

TEST(PackageVersion, OfAFileOfAnInstalledPackageIsTheOneDpkgReports) {
    const std::string want = dpkg_query_version("dpkg");
    ASSERT_FALSE(want.empty()) << "dpkg-query knows no dpkg package";
    EXPECT_EQ(morve_host::package_version(kDpkgQuery), want);
    // Known to dpkg by the path its package installed, found through a link.
    const std::string link = testing::TempDir() + "link-to-dpkg-query";
    std::remove(link.c_str());
    ASSERT_EQ(symlink(kDpkgQuery, link.c_str()), 0);
    EXPECT_EQ(morve_host::package_version(link), want);
}

TEST(PackageVersion, NoneForAFileOfNoPackage) {
    const std::string mine = write_file("of-no-package.so", "not packaged");
    EXPECT_EQ(morve_host::package_version(mine), std::nullopt);
    EXPECT_EQ(morve_host::package_version(testing::TempDir() + "no-such.so"), std::nullopt);
    EXPECT_EQ(morve_host::package_version("no-such-relative.so"), std::nullopt);
    // dpkg-query takes patterns; these match its own file but name no file.
    EXPECT_EQ(morve_host::package_version("/usr/bin/dpkg-quer?"), std::nullopt);
    EXPECT_EQ(morve_host::package_version("/usr/bin/dpkg-q*"), std::nullopt);
}

// Programs in dpkg-query's place that cannot tell: absent, failing, printing
// no owner, naming its owner without end (read up to a bound, then dropped).
TEST(PackageVersion, NoneWhenTheProgramCannotTell) {
    const std::string endless =
        write_file("endless-query", "#!/bin/sh\nwhile :; do echo \"dpkg: $3\"; done\n");
    ASSERT_EQ(chmod(endless.c_str(), 0755), 0);
    for (const std::string &query :
         {testing::TempDir() + "no-dpkg-query", std::string("/bin/false"), std::string("/bin/echo"),
          endless}) {
        EXPECT_EQ(morve_host::package_version(kDpkgQuery, query), std::nullopt) << query;
    }
}

TEST(RunId, IsARandomVersion4Uuid) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = rec::new_run_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64U);
}

TEST(Timestamp, IsUtcWithMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point t{milliseconds(1798146000123LL)};
    EXPECT_EQ(morve_host::utc_timestamp(t), "2026-12-24T21:00:00.123Z");
}

} // namespace
