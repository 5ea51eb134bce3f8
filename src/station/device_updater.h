// What the station asks of the update itself, per port: is a device answering there, and update
// it. The station decides when (once per plug-in, retries, stop); an implementation of this
// interface does the talking on the line.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/outcome.h"

namespace quenmar::station {

// How one try of an update ended, as the engine says it: Completed (every block and the end of
// transfer acknowledged), SentUnconfirmed (sent at the fixed pace to a device that never
// answered: not retried), Failed (the device stays in its bootloader: may be tried again from
// the entry), Stopped (by request at a block boundary, CAN CAN sent).
using update::OutcomeKind;
using update::OutcomeName;

// One try: the engine's outcome kind, and what the station keeps besides.
struct UpdateOutcome {
    OutcomeKind kind = OutcomeKind::Failed;
    int blocks = 0;      // blocks of this try that counted as sent
    int blockCount = 0;  // blocks of the image
    double seconds = 0;  // the try's duration, from the bootloader entry to its end
    std::string reason;  // why it did not complete, naming the block; empty when completed
    // The line said the device went away during the try: it is not tried again, even before the
    // port's disappearance is noticed.
    bool deviceGone = false;
};

// A stop request as a running probe or update sees it: set once (e.g. by a signal handler, as
// the flag is a lock-free atomic), never cleared.
class StopToken {
  public:
    explicit StopToken(const std::atomic<bool>& flag) : flag_(&flag) {}
    bool Requested() const { return flag_->load(std::memory_order_relaxed); }

  private:
    const std::atomic<bool>* flag_;
};

struct UpdateProgress {
    update::Stage stage = update::Stage::Bootloader;  // Bootloader or Transfer
    int blocksSent = 0;  // with Transfer: blocks that counted as sent so far
    int blockCount = 0;  // with Transfer: blocks of the image
};

using ProgressFn = std::function<void(const UpdateProgress&)>;

// Called by the station from a thread of its own per port; calls for different ports run at the
// same time, calls for one port one after another. Neither may throw.
class IDeviceUpdater {
  public:
    virtual ~IDeviceUpdater() = default;
    // Opens the port, sends the detection probe, waits for the device's reply and closes the
    // port again. True when a device answered. A stop request ends the wait within 0.5 s (false).
    virtual bool Probe(const std::string& port, const StopToken& stop) = 0;
    // Updates the device on `port`: the bootloader entry, the wait for its request and the
    // transfer. `fromBootloaderEntry` is true for a try after a failed one: the device then sits
    // in its bootloader and answers no probe. A stop request ends the transfer at the next block
    // boundary (Stopped) or the bootloader wait within 0.5 s. `progress` may be called any number
    // of times on the calling thread.
    virtual UpdateOutcome Update(const std::string& port, bool fromBootloaderEntry,
                                 const StopToken& stop, const ProgressFn& progress) = 0;
};

}  // namespace quenmar::station
