// The host's names for the shared record (record/): the host judges each step
// and limit once; the human view and the JSON only render it.
#pragma once

#include "record/codec.h"
#include "record/model.h"

namespace morve_host {

inline constexpr const char *record_schema = rec::schema_name;

using rec::band_of;
using rec::BoardIdentity;
using rec::LimitResult;
using rec::MeasuredAccessPoint;
using rec::Measurements;
using rec::Outcome;
using rec::outcome_name;
using rec::PluginIdentity;
using rec::Record;
using rec::record_json;
using rec::Step;
using rec::step_json;

} // namespace morve_host
