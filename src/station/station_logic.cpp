/*
 * Turns one event at a time into actions, keeping a record per port name plus a running summary. A
 * port that appears is probed; a probe that got an answer starts try 1; a failed try may start the
 * next one with fromBootloaderEntry set; the device's last try goes through EndDevice. Every probe
 * or last-try ending then passes through AfterRun, which probes a replugged port again or
 * completes a stop. Finish is emitted once, and every later event is ignored.
 */
#include "station/station_logic.h"

#include <algorithm>

namespace quenmar::station {

const char* PortStateName(PortState state) {
    switch (state) {
        case PortState::Probing:
            return "probing";
        case PortState::NoDevice:
            return "no device";
        case PortState::Updating:
            return "updating";
        case PortState::Done:
            return "done";
        case PortState::Absent:
            return "gone";
        case PortState::Skipped:
            return "skipped";
    }
    // Reached only for a value outside the enum, such as an integer cast to PortState.
    return "gone";
}

// A negative count is clamped to 0, so each plug-in gets at least one try.
StationLogic::StationLogic(int retries) : retries_(std::max(0, retries)) {}

std::vector<PortStatus> StationLogic::Ports() const {
    std::vector<PortStatus> ports;
    for (const auto& [name, record] : records_) ports.push_back(record.status);
    return ports;
}

// A port never seen gets a default status: not present, state Absent, attempt 0.
PortStatus StationLogic::Status(const std::string& port) const {
    const auto it = records_.find(port);
    if (it != records_.end()) return it->second.status;
    PortStatus unknown;
    unknown.port = port;
    return unknown;
}

bool StationLogic::AnyRunning() const {
    return std::any_of(records_.begin(), records_.end(),
                       [](const auto& entry) { return entry.second.running; });
}

// Clears the previous plug-in's outcome. The attempt stays 0 until the probe answers.
StationAction StationLogic::StartProbe(Port& port) {
    port.running = true;
    port.replugged = false;
    port.status.state = PortState::Probing;
    port.status.attempt = 0;
    port.status.hasOutcome = false;
    port.status.lastOutcome = {};
    return {StationAction::Kind::Probe, port.status.port, 0, false};
}

// The device is counted once, under its last try's kind. Its attempts value is the number of tries
// it had.
void StationLogic::EndDevice(Port& port, const StationEvent& ended) {
    ++summary_.devices;
    ++summary_.counts[ended.result.kind];
    if (ended.result.kind != OutcomeKind::Completed) {
        summary_.incomplete.push_back(IncompleteDevice{
            port.status.port, port.status.usb, ended.result.kind, ended.reason, port.status.attempt});
    }
    port.status.state = port.status.present ? PortState::Done : PortState::Absent;
}

// Callers clear running before this call, so AnyRunning covers only the other ports.
void StationLogic::AfterRun(Port& port, std::vector<StationAction>& actions) {
    if (port.replugged && port.status.present && !stopping_) {
        actions.push_back(StartProbe(port));
        return;
    }
    port.replugged = false;
    if (stopping_ && !finished_ && !AnyRunning()) {
        finished_ = true;
        actions.push_back({StationAction::Kind::Finish, {}, 0, false});
    }
}

std::vector<StationAction> StationLogic::Handle(const StationEvent& event) {
    std::vector<StationAction> actions;
    // Once Finish has been returned, no event yields another action.
    if (finished_) return actions;
    if (event.kind == StationEvent::Kind::Stop) {
        // A second Stop changes nothing.
        if (stopping_) return actions;
        stopping_ = true;
        if (!AnyRunning()) {
            finished_ = true;
            actions.push_back({StationAction::Kind::Finish, {}, 0, false});
        }
        return actions;
    }

    if (event.kind == StationEvent::Kind::Appeared) {
        // Creates the record on a name's first appearance.
        Port& port = records_[event.port];
        if (port.status.present) return actions;  // already here
        port.status.port = event.port;
        port.status.usb = event.usb;
        port.status.present = true;
        // Recomputed on every plug-in from the clamped retry count.
        port.status.maxAttempts = 1 + retries_;
        if (port.running) {
            port.replugged = true;  // the run still ends on the old line first
        } else if (stopping_) {
            port.status.state = PortState::Skipped;
        } else {
            actions.push_back(StartProbe(port));
        }
        return actions;
    }

    const auto it = records_.find(event.port);
    if (it == records_.end()) return actions;
    Port& port = it->second;
    switch (event.kind) {
        case StationEvent::Kind::Gone:
            // While a run is still going, the state is left for its ending to settle.
            if (!port.status.present) break;
            port.status.present = false;
            port.replugged = false;
            if (!port.running) port.status.state = PortState::Absent;
            break;

        case StationEvent::Kind::ProbeEnded:
            // An ending that does not match the port's running work is stale and is ignored.
            if (!port.running || port.status.state != PortState::Probing) break;
            port.running = false;
            // A gone port becomes Absent. A replugged one keeps Probing so that AfterRun can start
            // its new probe.
            if (!port.status.present || port.replugged) {
                port.status.state = port.status.present ? port.status.state : PortState::Absent;
            } else if (stopping_) {
                port.status.state = PortState::Skipped;
            } else if (event.answered) {
                port.running = true;
                port.status.state = PortState::Updating;
                port.status.attempt = 1;
                actions.push_back({StationAction::Kind::Update, port.status.port, 1, false});
                break;
            } else {
                port.status.state = PortState::NoDevice;
                ++summary_.noDevice;
            }
            AfterRun(port, actions);
            break;

        case StationEvent::Kind::TryEnded: {
            if (!port.running || port.status.state != PortState::Updating) break;
            port.running = false;
            ++summary_.tries;
            port.status.hasOutcome = true;
            port.status.lastOutcome = event.result;
            // With retries 2: try 1 fails (1 <= 2) and try 2 starts; try 2 fails (2 <= 2) and try
            // 3 starts; try 3 fails (3 <= 2 is false) and the device ends after maxAttempts = 3
            // tries.
            const bool again = event.result.kind == OutcomeKind::Failed &&
                               !event.result.deviceGone && port.status.attempt <= retries_ &&
                               port.status.present && !port.replugged && !stopping_;
            if (again) {
                port.running = true;
                ++port.status.attempt;
                actions.push_back(
                    {StationAction::Kind::Update, port.status.port, port.status.attempt, true});
                break;
            }
            EndDevice(port, event);
            AfterRun(port, actions);
            break;
        }

        case StationEvent::Kind::Appeared:
        case StationEvent::Kind::Stop:
            break;
    }
    return actions;
}

}  // namespace quenmar::station
