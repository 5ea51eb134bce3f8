// The detection probe, one way for every caller: the engine's search and its port by hand, the
// fleet's --all and the station's fixtures. A port is opened as the device talks (8N1 at its
// rate, no flow control), asked through CTS whether anything is attached, given the probe, and
// the device's reply is told from other input through the detection framing.
#pragma once

#include <functional>
#include <string>

#include "engine/update_events.h"
#include "serial/open_error.h"
#include "serial/packet_framing.h"
#include "serial/device_line.h"

namespace quenmar::engine {

// Opens `port` on `line` (closing what it held) and writes the probe. With `checkCts` a port
// whose CTS is off gets none and stays open (CtsOff); Probed otherwise. Without `checkCts` the
// probe goes at once (Opened). OpenFailed when the port did not open: line.OpenError() says why.
update::PortResult StartProbe(IDeviceLine& line, const std::string& port, bool checkCts);

// The probe once more on the open line, as a later detection tick sends it.
void SendProbe(IDeviceLine& line);

// A port that did not open, as the search and the user's port report it.
update::PortTried OpenFailure(const std::string& port, int pass, const TOpenError& open);

// The framing the device's reply comes in, and whether a packet of it is the reply.
TFraming ProbeReplyFraming();
bool IsProbeReply(const std::string& packet);

// Cuts `bytes` into packets byte by byte, so every packet of one read is seen in order. Stops at
// the first packet for which `wanted` returns true (the rest of `bytes` is dropped) and returns
// true then. Empty packets are not passed on.
bool TakePackets(TFramingState& state, const std::string& bytes, const TFraming& framing,
                 const std::function<bool(const std::string&)>& wanted);

// The whole probe of one port on a line of its own: StartProbe with the CTS check, then the probe
// once per detection tick for up to `ticks` ticks (a device still starting answers a later one),
// each waiting for the reply until the tick's end; the port is closed again. `stopRequested` (may
// be empty) is asked at least every 100 ms; a stop ends the wait unanswered. `outcome`: "device
// answered", "no answer", "CTS off" or why the port did not open.
bool ProbePort(const std::string& port, int ticks, const std::function<bool()>& stopRequested,
               std::string& outcome);
// The same on a line the caller gives (closed again at the end).
bool ProbePort(IDeviceLine& line, const std::string& port, int ticks,
               const std::function<bool()>& stopRequested, std::string& outcome);

}  // namespace quenmar::engine
