/*
 * Rewrites text so that it can stand inside the page without ending or altering the markup around
 * it. There is one function for each place: element text and attributes, a JSON data block, and an
 * inline script. Each makes a single pass over its input, so its own replacements are never
 * escaped again, and each suits only its own place.
 */
#include "station/report/escape.h"

#include <cctype>

namespace station::report {

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string script_json(const nlohmann::json &value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 64);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            // The character takes three bytes, E2 80 A8 or E2 80 A9; the loop's own step skips the
            // third.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// `word` must be in lower case, since only the text is lowered, and `at` must not pass the end, or
// the subtraction would wrap.
bool starts_nocase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string inline_script(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '<' &&
            (starts_nocase(source, i, "</script") || starts_nocase(source, i, "<!--"))) {
            // \x3C reads as '<' inside a string, a template or a regular
            // expression, and a comment does not care.
            out += "\\x3C";
            continue;
        }
        out += source[i];
    }
    return out;
}

} // namespace station::report
