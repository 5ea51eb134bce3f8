// The platform seam under the port watcher: listing the ports a selection covers, and waiting for
// the system's hot-plug notices. One file per platform (port_listing_linux.cpp,
// port_listing_win32.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "station/port_watcher.h"

namespace quenmar::station::detail {

struct ListedPort {
    PortInfo info;
    // What tells this plug-in from an earlier one under the same name (the device node's and the
    // name's own file identities); a name taken out and put back between two looks differs here.
    std::string identity;
};

// The ports of `selection` present now, in the listing's order, each with its USB facts.
// Never opens a port. Never throws.
std::vector<ListedPort> ListPorts(const WatchSelection& selection);

// The names QUENMAR_SERIAL_PORTS adds to the system's list (comma-separated, quotes allowed as in
// the search's list), empty names left out.
std::vector<std::string> ExtraPortNames();

// Waits for hot-plug notices. Made and used by the watcher thread only, except Wake.
class HotplugWaiter {
  public:
    enum class Woke { Notice, TimedOut, Stop };

    // Never throws for a missing hot-plug service: HasNotices() is then false. Throws
    // std::runtime_error when even the wake-up channel cannot be made.
    HotplugWaiter();
    ~HotplugWaiter();
    HotplugWaiter(const HotplugWaiter&) = delete;
    HotplugWaiter& operator=(const HotplugWaiter&) = delete;

    // Whether system ports' arrivals and departures are noticed (else they must be re-listed).
    bool HasNotices() const;
    // What HasNotices stands for, for a user ("udev hot-plug notices", ...), or why there is none.
    std::string Describe() const;
    // Waits until a notice comes (Notice; every notice pending then is consumed), `timeout`
    // passes (TimedOut; a negative timeout waits without end) or Wake is called (Stop, and every
    // later Wait returns Stop at once).
    Woke Wait(std::chrono::milliseconds timeout);
    // Any thread, also before the first Wait.
    void Wake();

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

}  // namespace quenmar::station::detail
