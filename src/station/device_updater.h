// What the station asks of the update itself, per port: is a device answering there, and update
// it. The station decides when (once per plug-in, retries, stop); an implementation of this
// interface does the talking on the line.
#pragma once

#include <functional>
#include <string>

#include "engine/update_events.h"

namespace quenmar::station {

// How one try of an update ended is the engine's RunResult: its kind (Completed: every block and
// the end of transfer acknowledged; SentUnconfirmed: sent at the fixed pace to a device that
// never answered, not retried; Failed: the device stays in its bootloader and may be tried again
// from the entry; Stopped: by request at a block boundary, CAN CAN sent), its blocks and time,
// and deviceGone (the line said the device went away: it is not tried again, even before the
// port's disappearance is noticed).
using update::OutcomeKind;
using update::OutcomeName;

// A stop request as a running probe or try sees it, the engine probe's own: true once a stop was
// asked (a signal handler may have set the flag behind it), never false again.
using StopRequested = std::function<bool()>;

// What the station shows of a try while it runs, made from the engine's events.
struct UpdateProgress {
    update::Stage stage = update::Stage::Bootloader;  // Bootloader or Transfer
    int blocksSent = 0;  // with Transfer: blocks that counted as sent so far
    int blockCount = 0;  // with Transfer: blocks of the image
};

// Called by the station from a thread of its own per port; calls for different ports run at the
// same time, calls for one port one after another. None may throw.
class IDeviceUpdater {
  public:
    virtual ~IDeviceUpdater() = default;
    // Opens the port, sends the detection probe, waits for the device's reply and closes the
    // port again. True when a device answered. A stop request ends the wait within 0.5 s (false).
    virtual bool Probe(const std::string& port, const StopRequested& stop) = 0;
    // Updates the device on `port`: the bootloader entry, the wait for its request and the
    // transfer. `fromBootloaderEntry` is true for a try after a failed one: the device then sits
    // in its bootloader and answers no probe. A stop request ends the transfer at the next block
    // boundary (Stopped) or the bootloader wait within 0.5 s. `listener` hears the run's events
    // as they come, on the calling thread or the run's own; the result is the run's last event.
    virtual update::RunResult Update(const std::string& port, bool fromBootloaderEntry,
                                     const StopRequested& stop,
                                     const std::function<void(const update::Event&)>& listener) = 0;
    // Why a try did not complete, in the words of the report and the summary, naming the block;
    // empty when it completed.
    virtual std::string Reason(const update::RunResult& result) const = 0;
};

}  // namespace quenmar::station
