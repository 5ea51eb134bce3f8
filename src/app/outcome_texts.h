// The window's words for how a run (or the getting of its firmware) ended: the one table that
// turns a RunResult into the texts of the window's boxes and captions. The box texts are the
// system's own, byte for byte, CR LF where the box breaks the line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/update_events.h"

struct TOutcomeBox {
    std::string text;     // the box's text
    std::string details;  // the cause, behind "Show Details..." (may be empty)
};

// The box a person must see for `result`: a firmware that could not be had (a download or a
// file refused), or the end of the transfer. Nothing for a stop.
std::optional<TOutcomeBox> OutcomeBox(const quenmar::update::RunResult& result);

// Label_Message's caption once the transfer has ended: "Success !", "Sent, not confirmed",
// "Update failed"; nullptr when the result does not change it.
const char* OutcomeCaption(const quenmar::update::RunResult& result);

// The box's text when the device went away during the wait for its bootloader (the result's
// deviceGone outside the transfer): nothing can answer any more, no other try is offered.
// Empty for any other result.
std::string DeviceGoneText(const quenmar::update::RunResult& result);

// Whether the program ends once the run that came to `result` has ended: the transfer's end, a
// firmware file that did not load, a stop. Anything else (a device gone in the bootloader wait,
// an error the person chose to go on from) leaves the window for the person to read and close.
bool EndsProgram(const quenmar::update::RunResult& result);

// The log page's lines for how the run ended: its outcome, stage and words, then the cause in
// the lower layer's words when there is one.
std::vector<std::string> OutcomeLogLines(const quenmar::update::RunResult& result);
