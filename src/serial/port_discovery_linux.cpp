// Linux: the system's serial ports read from sysfs directly, a few system calls a tty, so that a
// re-listing every 500 ms stays cheap; udev is asked only about the ports found, for their device
// node and USB facts.
#include <dirent.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "serial/port_discovery.h"

namespace {

constexpr const char* kSysClassTty = "/sys/class/tty";

std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The USB device a tty hangs off, if any.
TUsbFacts UsbOf(udev_device* tty) {
    TUsbFacts usb;
    udev_device* device = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (device == nullptr) return usb;
    const std::string vendor = Text(udev_device_get_sysattr_value(device, "idVendor"));
    const std::string product = Text(udev_device_get_sysattr_value(device, "idProduct"));
    if (!vendor.empty() && !product.empty()) usb.VendorProduct = vendor + ":" + product;
    usb.SerialNumber = Text(udev_device_get_sysattr_value(device, "serial"));
    usb.Manufacturer = Text(udev_device_get_sysattr_value(device, "manufacturer"));
    usb.Product = Text(udev_device_get_sysattr_value(device, "product"));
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

}  // namespace

std::vector<TSystemPort> ListSystemPorts() {
    std::vector<TSystemPort> ports;
    DIR* folder = ::opendir(kSysClassTty);
    if (folder == nullptr) return ports;
    udev* context = udev_new();
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string device = std::string(kSysClassTty) + "/" + name + "/device";
        std::string driver = LinkTargetName(device + "/driver");
        // Newer kernels put a serial core port and controller between the tty and the UART's
        // device; the UART's driver is two levels up.
        if (driver == "port") driver = LinkTargetName(device + "/../../driver");
        if (driver.empty() || driver == "serial8250") continue;
        TSystemPort port{"/dev/" + name, {}};
        if (context != nullptr) {
            if (udev_device* tty =
                    udev_device_new_from_subsystem_sysname(context, "tty", name.c_str())) {
                if (const char* node = udev_device_get_devnode(tty)) port.Name = node;
                port.Usb = UsbOf(tty);
                udev_device_unref(tty);
            }
        }
        ports.push_back(std::move(port));
    }
    ::closedir(folder);
    if (context != nullptr) udev_unref(context);
    std::sort(ports.begin(), ports.end(),
              [](const TSystemPort& a, const TSystemPort& b) { return a.Name < b.Name; });
    return ports;
}

TUsbFacts UsbFactsOf(const std::string& name) {
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) return {};
    udev* context = udev_new();
    if (context == nullptr) return {};
    const char* base = std::strrchr(resolved, '/');
    TUsbFacts usb;
    if (udev_device* tty = udev_device_new_from_subsystem_sysname(
            context, "tty", base != nullptr ? base + 1 : resolved)) {
        usb = UsbOf(tty);
        udev_device_unref(tty);
    }
    udev_unref(context);
    return usb;
}
