// Text from a board or a database on its way to a terminal: a record's
// cause, a step's name, an SSID can carry escape sequences that would retitle,
// clear or recolour the operator's screen. Shown, they are harmless.
#pragma once

#include <string>
#include <string_view>

namespace station {

// `text` with every control character made visible: C0 as \n, \r, \t or
// \xHH, DEL as \x7f, C1 (U+0080 to U+009F) as \u0080..\u009f, and each byte
// that is not part of valid UTF-8 as \xHH. Printable UTF-8 is unchanged.
std::string terminal_text(std::string_view text);

} // namespace station
