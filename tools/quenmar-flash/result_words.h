// The command line's words for how a run ended: the one table that turns a RunResult's kind,
// stage and cause into the lines on standard output and standard error, the JSON outcome's
// "reason", a fleet row's reason and a station's report reason. Change a message here.
#pragma once

#include <string>
#include <vector>

#include "engine/update_events.h"

namespace flashwords {

struct Words {
    std::string line;               // the result in one line
    std::vector<std::string> more;  // the lines after it (the causes, a hint), standard error
    bool success = false;           // completed or unconfirmed: the line goes to standard output
};

// `stopSignal`: the signal that stopped the run (0: none). `portsTried`: the search's last word
// on each port (from SearchGaveUp), listed after a search that found nothing. `hint`: a line
// after a failure to get the firmware (where it comes from).
Words Describe(const quenmar::update::RunResult& result, int stopSignal,
               const std::vector<quenmar::update::PortTried>& portsTried = {},
               const std::string& hint = {});

// One line for a row or a report: the lower layer's own words where it gave one ("Block 5
// refused 10 times"), else the result's line. Empty for a completed run.
std::string Short(const quenmar::update::RunResult& result);

// What became of a tried port, for a person: "no answer", "CTS off (no probe sent; ...)",
// "opened", or why it did not open.
std::string PortWords(const quenmar::update::PortTried& tried);

// "%3d%%  %d/%d blocks  %.1f KiB/s": a transfer's progress after `seconds`.
std::string ProgressWords(int sent, int total, double seconds);

}  // namespace flashwords
