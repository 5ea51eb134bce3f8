// Linux: the system's serial ports and their USB facts from udev, hot-plug notices from udev's
// monitor (the events udevd sends once its rules have run, so the device node is ready), and an
// eventfd to wake the wait.
#include <dirent.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "station/port_listing.h"

namespace quenmar::station::detail {
namespace {

// udevd's control socket: where it is missing, no daemon sends events (e.g. in a container).
constexpr const char* kUdevdControl = "/run/udev/control";
constexpr const char* kSysClassTty = "/sys/class/tty";

std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The name's identity when it is a terminal device (a symlink counts by its target), else empty:
// the device number and node, and the name's own inode (a symlink made again is another one).
std::string TerminalIdentity(const std::string& path) {
    struct stat target {};
    struct stat name {};
    if (::stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return {};
    if (::lstat(path.c_str(), &name) != 0) return {};
    return std::to_string(target.st_rdev) + ":" + std::to_string(target.st_ino) + ":" +
           std::to_string(name.st_ino);
}

// The USB device a tty hangs off, if any.
UsbInfo UsbOf(udev_device* tty) {
    UsbInfo usb;
    udev_device* device = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (device == nullptr) return usb;
    const std::string vendor = Text(udev_device_get_sysattr_value(device, "idVendor"));
    const std::string product = Text(udev_device_get_sysattr_value(device, "idProduct"));
    if (!vendor.empty() && !product.empty()) usb.vendorProduct = vendor + ":" + product;
    usb.serialNumber = Text(udev_device_get_sysattr_value(device, "serial"));
    usb.manufacturer = Text(udev_device_get_sysattr_value(device, "manufacturer"));
    usb.product = Text(udev_device_get_sysattr_value(device, "product"));
    return usb;
}

// USB facts of a name given by hand: through its target when it is a symlink
// (/dev/serial/by-id/...).
UsbInfo UsbOfPath(udev* context, const std::string& path) {
    char resolved[PATH_MAX];
    if (context == nullptr || ::realpath(path.c_str(), resolved) == nullptr) return {};
    const char* base = std::strrchr(resolved, '/');
    udev_device* tty = udev_device_new_from_subsystem_sysname(
        context, "tty", base != nullptr ? base + 1 : resolved);
    if (tty == nullptr) return {};
    UsbInfo usb = UsbOf(tty);
    udev_device_unref(tty);
    return usb;
}

// The name a symlink points at, without its folders; empty when it is no symlink.
std::string LinkTargetName(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    target[length] = '\0';
    const char* base = std::strrchr(target, '/');
    return base != nullptr ? base + 1 : target;
}

// The system's serial ports: the ttys of /sys/class/tty that hang off a device with a driver,
// except the built-in UART driver's placeholders (ttyS0..31 exist whether or not there is a
// UART). Read from sysfs directly, a few system calls a tty, so that a re-listing every 500 ms
// stays cheap; udev is asked only about the ports found, for their USB facts.
std::vector<PortInfo> SystemPorts(udev* context) {
    std::vector<PortInfo> ports;
    DIR* folder = ::opendir(kSysClassTty);
    if (folder == nullptr) return ports;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string device = std::string(kSysClassTty) + "/" + name + "/device";
        std::string driver = LinkTargetName(device + "/driver");
        // Newer kernels put a serial core port and controller between the tty and the UART's
        // device; the UART's driver is two levels up.
        if (driver == "port") driver = LinkTargetName(device + "/../../driver");
        if (driver.empty() || driver == "serial8250") continue;
        PortInfo port{"/dev/" + name, {}};
        if (context != nullptr) {
            if (udev_device* tty =
                    udev_device_new_from_subsystem_sysname(context, "tty", name.c_str())) {
                if (const char* node = udev_device_get_devnode(tty)) port.name = node;
                port.usb = UsbOf(tty);
                udev_device_unref(tty);
            }
        }
        ports.push_back(std::move(port));
    }
    ::closedir(folder);
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.name < b.name; });
    return ports;
}

}  // namespace

std::vector<ListedPort> ListPorts(const WatchSelection& selection) {
    udev* context = udev_new();
    std::vector<ListedPort> ports;
    auto addNamed = [&](const std::string& name) {
        std::string identity = TerminalIdentity(name);
        if (!identity.empty()) {
            ports.push_back({PortInfo{name, UsbOfPath(context, name)}, std::move(identity)});
        }
    };
    if (!selection.names.empty()) {
        for (const std::string& name : selection.names) addNamed(name);
    } else {
        for (PortInfo& port : SystemPorts(context)) {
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
    if (context != nullptr) udev_unref(context);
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
