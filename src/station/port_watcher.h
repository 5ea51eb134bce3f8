// Watching serial ports come and go, for a station that updates every device plugged into it.
//
// The watcher keeps the set of ports present and reports each change: a port that appears (with
// what the system knows of its USB device) and a port that goes away. Changes are found two ways:
// - the system's hot-plug notices (udev on Linux, device-change notices on Windows) trigger a
//   re-listing at once, so a USB adapter shows up within milliseconds of its driver;
// - names that no notice covers (names given by hand, which may be symlinks or pseudo-terminals,
//   and the extra names of QUENMAR_SERIAL_PORTS) are looked at every kRelistInterval, and so is
//   everything when the system has no hot-plug service running (a container without udevd).
// A look is a stat() of a name (or a registry read on Windows): no port is opened by the watcher.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenmar::station {

// What the system knows of a port's USB device; all empty for a port that is not on USB (a
// pseudo-terminal, a built-in UART) or when the system does not say.
struct UsbInfo {
    std::string vendorProduct;  // vendor:product in lower-case hex, e.g. "0403:6001"
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
};

struct PortInfo {
    std::string name;  // as the station opens it: as given by hand, else the system's name
    UsbInfo usb;
};

// Which ports a watch looks after.
struct WatchSelection {
    // Names given by hand: exactly these, each present while it exists as a terminal device
    // (a symlink counts by its target). Empty: the system's ports and QUENMAR_SERIAL_PORTS.
    std::vector<std::string> names;
    // With no names: only ports whose name matches this pattern (* any run of characters,
    // ? one character; e.g. "/dev/ttyUSB*", "COM*"). Empty: every port.
    std::string pattern;
};

// Called on the watcher's own thread, one call at a time, in the order the changes were seen.
// A port is reported gone only after it was reported appeared. Handlers must not call Stop.
struct WatchHandlers {
    std::function<void(const PortInfo&)> appeared;
    std::function<void(const std::string& port)> gone;
};

class PortWatcher {
  public:
    static constexpr std::chrono::milliseconds kRelistInterval{500};

    // Starts watching on a thread of its own. The ports present at the start are reported as
    // appearing, in the order of the listing. Throws std::runtime_error when the thread or its
    // wake-up channel cannot be made.
    PortWatcher(WatchSelection selection, WatchHandlers handlers);
    // Stops (see Stop).
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;

    // Ends the watch: returns once the thread has ended, within a few milliseconds unless a
    // handler is running (its call is completed first). No handler is called afterwards.
    // Any thread except the watcher's own; a second call does nothing.
    void Stop();

    // How changes are found in this watch, for a user: e.g. "udev hot-plug notices, names given
    // by hand looked at every 500 ms" or "re-listing every 500 ms (no udev daemon running)".
    std::string Mechanism() const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// True when `name` matches `pattern` (* and ? as in WatchSelection; no other special
// characters). Case-sensitive.
bool MatchesPattern(const std::string& pattern, const std::string& name);

}  // namespace quenmar::station
