// The window's words for how a run (or the getting of its firmware) ended: the one table that
// turns a RunResult into the texts of the window's boxes and captions. The box texts are the
// system's own, byte for byte, CR LF where the box breaks the line.
#pragma once

#include <optional>
#include <string>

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
