// What the page's charts draw, made from the report data: the page's script
// only draws it.
#pragma once

#include <nlohmann/json.hpp>

namespace station::report {

// {"yield": {"hours": [...], "stations": [{"station", "yield": [% or null]}]},
//  "causes": [{"cause", "count"}],
//  "references": [{"canvas", "name", "band", "min", "max", "unit", "labels", "counts",
//                  "outside": [bool per bin], "start", "width", "lines": [{"at", "label"}],
//                  "figures": {...}}],
//  "durations": {"canvas", "unit", "labels", "counts", "start", "width", "lines": [],
//                "figures": {...}}}
nlohmann::json chart_data(const nlohmann::json &data);

} // namespace station::report
