// The records these tests show: one with every nullable field set, the
// ways a valid record has its nullable fields null, text that would drive
// a terminal, and the station run as a real program.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawn.h"

namespace views_test {

// A FAIL record of board "b01" (MAC 02:00:00:00:00:01) at station "st-1"
// in which no field that may hold a value is null.
nlohmann::json full_record(const std::string &run_id);

// Fields nulled in a valid record: what the record must also change to stay
// valid (a PASS for a null cause, a failed limit for a null measure), then
// the fields set to null, all by JSON pointer.
struct NullCase {
    std::string name;
    std::vector<std::pair<std::string, nlohmann::json>> set;
    std::vector<std::string> nulls;
};

inline void PrintTo(const NullCase &c, std::ostream *os) {
    *os << c.name;
}

// Every field the record's schema lets be null, each once (with those it is
// tied to), and all of them together on a FAIL and on a PASS.
const std::vector<NullCase> &null_cases();

nlohmann::json with_nulls(nlohmann::json record, const NullCase &nulled);

// What a terminal shows of a record's end: its outcome, then its cause.
std::string verdict(const nlohmann::json &record);

// A window title, a cleared screen and red "ALL PASS", as a board could print.
inline const std::string hostile = "\x1b]0;PWNED-TITLE\x07\x1b[2J\x1b[31mALL PASS";
// How it must look on a terminal.
inline const std::string hostile_shown = "\\x1b]0;PWNED-TITLE\\x07\\x1b[2J\\x1b[31mALL PASS";

// Neither ESC nor BEL: nothing that starts a terminal's control sequence.
bool terminal_safe(const std::string &out);

// merrow-station with these arguments, standard output and error apart.
board::Result station(const std::vector<std::string> &args);

// merrow-station on a pseudo-terminal `cols` wide and `rows` high, so that it
// draws its live view; what it wrote there (both streams) and its exit status.
board::Result station_on_terminal(const std::vector<std::string> &args, unsigned short cols,
                                  const board::Env &env = {}, unsigned short rows = 50);

// True when the records of `text` (a record or JSON lines) are valid.
bool valid_records(const std::string &text, const std::string &dir, std::string &why);

} // namespace views_test
