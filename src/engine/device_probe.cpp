/*
 * Opens a serial port at the device's rate, sends the detection probe and listens for the framed
 * reply. StartProbe does the open, the optional CTS look and the first probe; ProbePort builds on
 * it, resending the probe each later tick and feeding what it reads through TakePackets until
 * IsProbeReply matches. One TFramingState spans every read of a probe, so a reply split across
 * reads still frames.
 */
#include "engine/device_probe.h"

#include <algorithm>
#include <chrono>

#include "boot/boot.h"

using namespace quenmar::boot;
using Clock = std::chrono::steady_clock;

namespace quenmar::engine {
namespace {

constexpr std::chrono::milliseconds kStopSlice{100};  // the longest a wait goes without a stop look

}  // namespace

update::PortResult StartProbe(IDeviceLine& line, const std::string& port, bool checkCts) {
    if (!line.Open(port, kBaudRate)) return update::PortResult::OpenFailed;
    if (checkCts && !line.Cts()) return update::PortResult::CtsOff;
    SendProbe(line);
    return checkCts ? update::PortResult::Probed : update::PortResult::Opened;
}

void SendProbe(IDeviceLine& line) {
    line.Write(kProbe);
}

update::PortTried OpenFailure(const std::string& port, int pass, const TOpenError& open) {
    return {port, update::PortResult::OpenFailed, pass,
            open.Failed() ? DescribeOpenError(open) : "could not open",
            open.Failed() ? open.Cause : TOpenCause::Other};
}

TFraming ProbeReplyFraming() {
    return {std::string(kProbeReplyStart), std::string(kProbeReplyStop), 0};
}

bool IsProbeReply(const std::string& packet) {
    return packet == kProbeReply;
}

bool TakePackets(TFramingState& state, const std::string& bytes, const TFraming& framing,
                 const std::function<bool(const std::string&)>& wanted) {
    for (const char byte : bytes) {
        // One byte per FramePass call, so a packet that ends mid-chunk is returned before the next
        // one begins; a partial packet waits in `state` for the next call.
        const std::optional<std::string> packet = FramePass(state, std::string(1, byte), framing);
        if (packet && !packet->empty() && wanted(*packet)) return true;
    }
    return false;
}

bool ProbePort(const std::string& port, int ticks, const std::function<bool()>& stopRequested,
               std::string& outcome) {
    TSerialDeviceLine line;
    return ProbePort(line, port, ticks, stopRequested, outcome);
}

bool ProbePort(IDeviceLine& line, const std::string& port, int ticks,
               const std::function<bool()>& stopRequested, std::string& outcome) {
    // An empty `stopRequested` counts as never asking to stop.
    auto stopped = [&] { return stopRequested && stopRequested(); };
    if (stopped()) {
        // A stop before the open touches no port and reports the same word as an unanswered probe.
        outcome = update::PortResultWord(update::PortResult::Probed);
        return false;
    }
    const update::PortResult started = StartProbe(line, port, true);
    if (started == update::PortResult::OpenFailed) {
        outcome = DescribeOpenError(line.OpenError());
        return false;
    }
    if (started == update::PortResult::CtsOff) {
        outcome = update::PortResultWord(update::PortResult::CtsOff);
        // StartProbe leaves a CTS-off port open, so it is closed here.
        line.Close();
        return false;
    }
    const TFraming framing = ProbeReplyFraming();
    TFramingState state;
    bool answered = false;
    for (int tick = 0; tick < ticks && !answered && !stopped(); ++tick) {
        // Tick 0 relies on the probe StartProbe already wrote.
        if (tick > 0) SendProbe(line);
        const auto deadline = Clock::now() + kDetectTick;
        while (!answered) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || stopped()) break;
            // Each read waits at most kStopSlice, so with 350 ms left the reads last 100, 100, 100
            // and 50 ms, looking for a stop between them.
            answered = TakePackets(state, line.Read(Clock::now() + std::min(left, kStopSlice)),
                                   framing, IsProbeReply);
        }
    }
    outcome = answered ? "device answered" : update::PortResultWord(update::PortResult::Probed);
    line.Close();
    return answered;
}

}  // namespace quenmar::engine
