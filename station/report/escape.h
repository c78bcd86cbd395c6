// Text from the line (board logs, causes, station names) goes into the page
// as data, never as markup or script.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace station::report {

// Text for an element's content or a quoted attribute value.
std::string html_escape(std::string_view text);

// JSON for a <script type="application/json"> block: no '<', '>' or '&'
// survives (so neither "</script>" nor "<!--" can end or bend the block),
// nor U+2028/U+2029; bytes that are not UTF-8 become U+FFFD.
std::string script_json(const nlohmann::json &value);

// A script's source for an inline <script> block: "</script" and "<!--"
// (any case) are written so the HTML parser cannot see them; the meaning of
// the source is unchanged where they can occur (strings, templates, regular
// expressions, comments).
std::string inline_script(std::string_view source);

} // namespace station::report
