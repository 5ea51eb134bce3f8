// Windows: the system's serial ports from the registry's serial device map (where every COM port
// driver enters its port), their USB facts from SetupAPI.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <cctype>
#include <map>

#include "serial/port_discovery.h"

namespace {

// Reads every string value of the SERIALCOMM key, whose data are the port names, in the order the
// registry enumerates them; a key that cannot be opened gives an empty list.
std::vector<std::string> RegistryPortNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        // Both sizes are reset every round, since each call overwrites them with the lengths it
        // read.
        DWORD valueNameSize = sizeof valueName;
        BYTE data[256];
        // One byte is held back so that the zero written after the data always fits, even when the
        // stored string has no terminator.
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // A value that failed to read (too long for these buffers, for instance) or is not a
        // string is skipped, and the enumeration goes on with the next index.
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = 0;
        const std::string name(reinterpret_cast<const char*>(data));  // up to the first zero
        if (!name.empty()) names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

// "VID_0403" in an id gives "0403"; empty when absent.
std::string HexAfter(const std::string& id, const char* tag) {
    // Both tags passed in are four characters, so the id must hold eight from the tag's start;
    // e.g. "USB\VID_0403&PID_6001" with "PID_" found at 13 gives "6001".
    const std::size_t at = id.find(tag);
    if (at == std::string::npos || at + 8 > id.size()) return {};
    std::string hex = id.substr(at + 4, 4);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// USB facts of every present COM port, by port name. The serial number is the last part of a USB
// instance id (USB\VID_0403&PID_6001\A50285BI); an id the system made up holds '&' and is none.
std::map<std::string, TUsbFacts> UsbFactsByPort() {
    std::map<std::string, TUsbFacts> facts;
    // Only devices of the ports class that are present now; one without an openable key, a string
    // PortName or an instance id is left out.
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return facts;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char portName[256] = {};
        // Zero-filled and one byte short, so the name stays terminated even when the stored value
        // lacks a zero.
        DWORD size = sizeof portName - 1;
        DWORD type = 0;
        const bool named =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(portName),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(key);
        if (!named) continue;
        char instance[512] = {};
        if (!SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance, nullptr)) {
            continue;
        }
        const std::string id = instance;
        TUsbFacts usb;
        const std::string vendor = HexAfter(id, "VID_");
        const std::string product = HexAfter(id, "PID_");
        if (!vendor.empty() && !product.empty()) usb.VendorProduct = vendor + ":" + product;
        // For "USB\VID_0403&PID_6001\A50285BI" the last backslash is at 21, past the first one at
        // 3, so "A50285BI" is kept; an id with a single backslash fails last > 4.
        if (id.rfind("USB\\", 0) == 0) {
            const std::size_t last = id.rfind('\\');
            const std::string serial = id.substr(last + 1);
            if (last > 4 && serial.find('&') == std::string::npos) usb.SerialNumber = serial;
        }
        char text[256] = {};
        // Manufacturer and description stay empty when the property cannot be read.
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_MFG, nullptr,
                                              reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                              nullptr)) {
            usb.Manufacturer = text;
        }
        char description[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                              reinterpret_cast<BYTE*>(description),
                                              sizeof description - 1, nullptr)) {
            usb.Product = description;
        }
        // Keyed by PortName as stored, e.g. "COM3"; a later device with the same name replaces an
        // earlier one.
        facts[portName] = usb;
    }
    SetupDiDestroyDeviceInfoList(set);
    return facts;
}

// "\\.\COM12" and "COM12" are the same port.
std::string Bare(const std::string& name) {
    // Strips the four-character prefix only where it leads the name.
    return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

}  // namespace

std::vector<TSystemPort> ListSystemPorts() {
    // Facts are gathered once for the whole listing; a registry port with no matching present
    // device gets empty facts.
    const std::map<std::string, TUsbFacts> facts = UsbFactsByPort();
    std::vector<TSystemPort> ports;
    for (std::string& name : RegistryPortNames()) {
        const auto it = facts.find(name);
        ports.push_back({std::move(name), it != facts.end() ? it->second : TUsbFacts{}});
    }
    return ports;
}

TUsbFacts UsbFactsOf(const std::string& name) {
    // Builds the full map for a single lookup, so each call queries SetupAPI afresh.
    const std::map<std::string, TUsbFacts> facts = UsbFactsByPort();
    const auto it = facts.find(Bare(name));
    return it != facts.end() ? it->second : TUsbFacts{};
}
