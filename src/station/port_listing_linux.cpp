// Linux: the system's serial ports and their USB facts from the serial library's listing (sysfs
// and udev), hot-plug notices from udev's monitor (the events udevd sends once its rules have
// run, so the device node is ready), and an eventfd to wake the wait.
#include <libudev.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "serial/port_discovery.h"
#include "station/port_listing.h"

namespace quenmar::station::detail {
namespace {

// udevd's control socket: where it is missing, no daemon sends events (e.g. in a container).
constexpr const char* kUdevdControl = "/run/udev/control";

// A change time to the nanosecond, as text.
std::string ChangeTime(const struct stat& st) {
    return std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The name's identity when it is a terminal device (a symlink counts by its target), else empty:
// the device number and node, and the name's own inode (a symlink made again is another one).
// Numbers alone do not tell a re-plug within one look when both come back: a pseudo-terminal's
// node is numbered by its index, and the next pty opened takes the lowest free index, so a device
// closed and opened again gets the very same node; and a file system such as ext4 hands a freed
// inode number to the next file made, so a link removed and made again can have the old link's
// number. What such a node or link cannot keep is its change time, set when it was made. It
// counts only there: a node in devtmpfs (a USB adapter) is a new inode each time anyway, and udev
// changing its owner and mode just after it appeared must not look like a second plug-in.
std::string TerminalIdentity(const std::string& path) {
    struct stat target {};
    struct stat name {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return {};
    if (::lstat(path.c_str(), &name) != 0) return {};
    std::string identity = std::to_string(target.st_rdev) + ":" + std::to_string(target.st_ino) +
                           ":" + std::to_string(name.st_ino);
    struct statfs where {};
    if (::statfs(path.c_str(), &where) == 0 && where.f_type == DEVPTS_SUPER_MAGIC) {
        identity += ":pty@" + ChangeTime(target);
    }
    if (S_ISLNK(name.st_mode)) identity += ":link@" + ChangeTime(name);
    return identity;
}

PortInfo FromSystem(TSystemPort port) {
    return {std::move(port.Name),
            {std::move(port.Usb.VendorProduct), std::move(port.Usb.SerialNumber),
             std::move(port.Usb.Manufacturer), std::move(port.Usb.Product)}};
}

}  // namespace

std::vector<ListedPort> ListPorts(const WatchSelection& selection) {
    std::vector<ListedPort> ports;
    auto addNamed = [&](const std::string& name) {
        std::string identity = TerminalIdentity(name);
        if (!identity.empty()) {
            ports.push_back(
                {FromSystem(TSystemPort{name, UsbFactsOf(name)}), std::move(identity)});
        }
    };
    if (!selection.names.empty()) {
        for (const std::string& name : selection.names) addNamed(name);
    } else {
        for (TSystemPort& system : ListSystemPorts()) {
            PortInfo port = FromSystem(std::move(system));
            if (selection.pattern.empty() || MatchesPattern(selection.pattern, port.name)) {
                std::string identity = TerminalIdentity(port.name);
                ports.push_back({std::move(port), std::move(identity)});
            }
        }
        for (const std::string& name : ExtraPortNames()) {
            const bool listed =
                std::any_of(ports.begin(), ports.end(),
                            [&name](const ListedPort& p) { return p.info.name == name; });
            if (listed) continue;
            if (!selection.pattern.empty() && !MatchesPattern(selection.pattern, name)) continue;
            addNamed(name);
        }
    }
    return ports;
}

struct HotplugWaiter::TImpl {
    int wake = -1;
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::string why;  // why there are no notices
    bool stopped = false;
};

HotplugWaiter::HotplugWaiter() : impl_(std::make_unique<TImpl>()) {
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake < 0) {
        throw std::runtime_error(std::string("port watcher: eventfd: ") + std::strerror(errno));
    }
    if (::access(kUdevdControl, F_OK) != 0) {
        impl_->why = "no udev daemon running";
        return;
    }
    impl_->context = udev_new();
    if (impl_->context != nullptr) {
        impl_->monitor = udev_monitor_new_from_netlink(impl_->context, "udev");
    }
    if (impl_->monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(impl_->monitor, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(impl_->monitor) < 0) {
        if (impl_->monitor != nullptr) udev_monitor_unref(impl_->monitor);
        impl_->monitor = nullptr;
        impl_->why = "udev monitor unavailable";
    }
}

HotplugWaiter::~HotplugWaiter() {
    if (impl_->monitor != nullptr) udev_monitor_unref(impl_->monitor);
    if (impl_->context != nullptr) udev_unref(impl_->context);
    ::close(impl_->wake);
}

bool HotplugWaiter::HasNotices() const {
    return impl_->monitor != nullptr;
}

std::string HotplugWaiter::Describe() const {
    return HasNotices() ? "udev hot-plug notices" : impl_->why;
}

HotplugWaiter::Woke HotplugWaiter::Wait(std::chrono::milliseconds timeout) {
    if (impl_->stopped) return Woke::Stop;
    pollfd fds[2] = {{impl_->wake, POLLIN, 0}, {-1, POLLIN, 0}};
    if (impl_->monitor != nullptr) fds[1].fd = udev_monitor_get_fd(impl_->monitor);
    const int waitMs = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
    int ready = 0;
    do {
        ready = ::poll(fds, 2, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        // Not expected; waiting out the interval keeps a broken poll from spinning.
        ::usleep(500'000);
        return Woke::TimedOut;
    }
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        impl_->stopped = true;
        return Woke::Stop;
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        // Consume every pending notice: one re-listing covers them all.
        while (udev_device* device = udev_monitor_receive_device(impl_->monitor)) {
            udev_device_unref(device);
        }
        return Woke::Notice;
    }
    return Woke::TimedOut;
}

void HotplugWaiter::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake, &one, sizeof one);
}

}  // namespace quenmar::station::detail
