// The station's text tables: columns by characters, not bytes.
#include <gtest/gtest.h>

#include "station/table.h"

namespace {

using station::Table;

TEST(Table, ColumnsLineUpByCharactersWithNumbersToTheRight) {
    Table table({"station", "tested"}, {false, true});
    // "Ström" is five characters in six bytes.
    table.add({"Ström", "1"});
    table.add({"st-1", "100"});
    // The first column is 7 wide from its heading, so "Ström" gets two spaces of padding; counted
    // in bytes it would get one, and the numbers would not line up.
    EXPECT_EQ(table.text(), "station  tested\n"
                            "Ström         1\n"
                            "st-1        100\n");
}

TEST(Table, AHeadlessTableKeepsTheWidthsItIsGiven) {
    Table table = Table::headless({false, false, true});
    table.at_least(0, 4);
    table.at_least(1, 6);
    table.at_least(7, 100); // no such column: nothing
    table.add({"b1", "open", "1.0 s"});
    table.add({"b2", "a-long-step", ""});
    // at_least sets a minimum only: the second column grows from 6 to the 11 of "a-long-step". The
    // empty last cell is still padded, so that line ends in blanks.
    EXPECT_EQ(table.lines(),
              (std::vector<std::string>{"b1    open         1.0 s", "b2    a-long-step       "}));
}

TEST(Table, TextWidthCountsCharacters) {
    EXPECT_EQ(station::text_width(""), 0U);
    EXPECT_EQ(station::text_width("abc"), 3U);
    EXPECT_EQ(station::text_width("Ström"), 5U);
    EXPECT_EQ(station::text_width("\\x1b"), 4U);
}

} // namespace
