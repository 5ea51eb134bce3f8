// A run's one result as an entry of the update history: the one place where RunResult becomes
// history::Entry, for the window, quenmar-flash, the fleet's children and the station alike.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/update_events.h"
#include "history/history.h"

namespace quenmar::engine {

// What the result does not hold: who made the run, and what the system says of the device.
struct HistoryContext {
    std::string program;         // "quenmar-flash", "quenmar-updater"
    std::string usbId;           // vendor:product of the port's USB device, when known
    std::string usbSerial;       // its serial number, when known
    int tryNumber = 0;           // the station's try of a plug-in; 0 elsewhere
    std::string firmwareOrigin;  // overrides the result's (a fleet child runs on a private copy
                                 // of the parent's firmware); empty: the result's url or file
    // Overrides the result's firmware (a station's tries run on an image in memory that was
    // fetched and checked once at its start).
    std::optional<update::FirmwareIdentity> firmware;
};

// The entry for `result`, which ended at `end` (its start is `end` less its seconds), with a new
// id, this PC's host and user, and the program's version.
history::Entry HistoryEntry(const update::RunResult& result, const HistoryContext& context,
                            std::chrono::system_clock::time_point end =
                                std::chrono::system_clock::now());

}  // namespace quenmar::engine
