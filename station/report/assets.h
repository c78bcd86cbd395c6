// The page's own style and script (page.css, page.js), put in at build time.
#pragma once

namespace station::report {

extern const char *const page_style;
extern const char *const page_script;

} // namespace station::report
