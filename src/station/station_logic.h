// The station's decisions, without threads or lines: which port to probe, which device to
// update (once per plug-in), whether a failed try is tried again, and when a stop is complete.
// Fed one event at a time; answers with the actions to take. Tested with tables of event
// sequences; the Station runs it on real ports.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "station/device_updater.h"
#include "station/port_watcher.h"

namespace quenmar::station {

struct StationEvent {
    enum class Kind {
        Appeared,    // port, usb
        Gone,        // port
        ProbeEnded,  // port, answered
        TryEnded,    // port, result, reason
        Stop,        // a stop was requested
    };
    Kind kind = Kind::Stop;
    std::string port;
    UsbInfo usb;
    bool answered = false;
    update::RunResult result;  // the try's, as the engine ended it
    std::string reason;        // its words (IDeviceUpdater::Reason)
};

struct StationAction {
    enum class Kind {
        Probe,   // probe `port`
        Update,  // start try `attempt` (1-based) on `port`
        Finish,  // stopping, and nothing runs any more: the station ends
    };
    Kind kind = Kind::Finish;
    std::string port;
    int attempt = 0;
    bool fromBootloaderEntry = false;  // with Update: a try after a failed one

    bool operator==(const StationAction&) const = default;
};

// What a port shows.
enum class PortState {
    Probing,   // appeared; the probe runs
    NoDevice,  // appeared, no device answered: tried again once it goes away and comes back
    Updating,  // a try runs (attempt counts the tries of this plug-in)
    Done,      // this plug-in's update ended (lastOutcome): nothing more until it comes back
    Absent,    // gone
    Skipped,   // appeared while the station was stopping
};

// "probing", "no device", "updating", "done", "gone", "skipped".
const char* PortStateName(PortState state);

struct PortStatus {
    std::string port;
    UsbInfo usb;
    PortState state = PortState::Absent;
    bool present = false;
    int attempt = 0;      // tries of this plug-in so far
    int maxAttempts = 1;  // 1 + retries
    bool hasOutcome = false;
    update::RunResult lastOutcome;  // the last try's, when hasOutcome
};

// One device (one plug-in that reached an update) that did not complete.
struct IncompleteDevice {
    std::string port;
    UsbInfo usb;
    OutcomeKind kind = OutcomeKind::Failed;
    std::string reason;
    int attempts = 0;
};

struct StationSummary {
    int devices = 0;                    // plug-ins whose update ran to an end (after their retries)
    std::map<OutcomeKind, int> counts;  // each device counted once, by its last try
    int tries = 0;                      // every try, retries included
    int noDevice = 0;                   // plug-ins where no device answered the probe
    std::vector<IncompleteDevice> incomplete;  // in the order they ended
};

class StationLogic {
  public:
    // `retries`: tries after a failed one, per plug-in (0: none).
    explicit StationLogic(int retries);

    // Takes one event; returns what to do now, in order. An event that does not fit (a port
    // that is not known, a second Appeared) changes nothing.
    std::vector<StationAction> Handle(const StationEvent& event);

    bool Stopping() const { return stopping_; }
    bool Finished() const { return finished_; }
    // Ports seen so far, by name.
    std::vector<PortStatus> Ports() const;
    // The port's status; state Absent for a port never seen.
    PortStatus Status(const std::string& port) const;
    const StationSummary& Summary() const { return summary_; }

  private:
    struct Port {
        PortStatus status;
        bool running = false;    // a probe or try runs on it
        bool replugged = false;  // went away and came back while it ran: a new plug-in
    };

    StationAction StartProbe(Port& port);
    void EndDevice(Port& port, const StationEvent& ended);
    // After a probe or the device's last try: a port that came back meanwhile is probed as a new
    // plug-in; a stop is complete once nothing runs.
    void AfterRun(Port& port, std::vector<StationAction>& actions);
    bool AnyRunning() const;

    int retries_;
    bool stopping_ = false;
    bool finished_ = false;
    std::map<std::string, Port> records_;
    StationSummary summary_;
};

}  // namespace quenmar::station
