// How a run is shown: as it goes, for a person at the bench (each step with
// its duration and outcome, then the access points, the limits and the
// outcome with its cause), or as JSON lines for line software. Both render
// the record; neither judges anything.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "morve_host/plugin.h"
#include "morve_host/record.h"

namespace morve_host {

// Colour only on a terminal, and never with NO_COLOR set.
bool colour_wanted(int fd);

class HumanView {
  public:
    explicit HumanView(bool colour) : colour_(colour) {}
    void registration(const std::string &path, const Plugin &plugin) const;
    void begin(const Step &s) const;
    void step(const Step &s) const;
    void finish(const Record &r) const;

  private:
    [[nodiscard]] std::string paint(Outcome o, const std::string &text) const;
    bool colour_;
};

nlohmann::json registration_json(const std::string &path, const Plugin &plugin);
nlohmann::json begin_json(const Step &s);
nlohmann::json step_line_json(const Step &s);

// One object on one line of standard output, flushed.
void emit(const nlohmann::json &j);

} // namespace morve_host
