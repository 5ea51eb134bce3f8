// Windows: the system's serial ports from the registry's serial device map (where every COM port
// driver enters its port), their USB facts from SetupAPI, and device-change notices through a
// message-only window on the watcher thread, registered for every device interface class (USB
// serial drivers do not all announce the COM port interface). An event object wakes the wait.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <dbt.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "station/port_listing.h"

namespace quenmar::station::detail {
namespace {

constexpr const char kWindowClass[] = "QuenmarPortWatcher";

std::vector<std::string> RegistryPortNames() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return names;
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD valueNameSize = sizeof valueName;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG result =
            RegEnumValueA(key, index, valueName, &valueNameSize, nullptr, &type, data, &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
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
    const std::size_t at = id.find(tag);
    if (at == std::string::npos || at + 8 > id.size()) return {};
    std::string hex = id.substr(at + 4, 4);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// USB facts of every present COM port, by port name. The serial number is the last part of a USB
// instance id (USB\VID_0403&PID_6001\A50285BI); an id the system made up holds '&' and is none.
std::map<std::string, UsbInfo> UsbFactsByPort() {
    std::map<std::string, UsbInfo> facts;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return facts;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char portName[256] = {};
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
        UsbInfo usb;
        const std::string vendor = HexAfter(id, "VID_");
        const std::string product = HexAfter(id, "PID_");
        if (!vendor.empty() && !product.empty()) usb.vendorProduct = vendor + ":" + product;
        if (id.rfind("USB\\", 0) == 0) {
            const std::size_t last = id.rfind('\\');
            const std::string serial = id.substr(last + 1);
            if (last > 4 && serial.find('&') == std::string::npos) usb.serialNumber = serial;
        }
        char text[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_MFG, nullptr,
                                              reinterpret_cast<BYTE*>(text), sizeof text - 1,
                                              nullptr)) {
            usb.manufacturer = text;
        }
        char description[256] = {};
        if (SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                              reinterpret_cast<BYTE*>(description),
                                              sizeof description - 1, nullptr)) {
            usb.product = description;
        }
        facts[portName] = usb;
    }
    SetupDiDestroyDeviceInfoList(set);
    return facts;
}

// The identity of a COM port is its DOS device target (\Device\VCP0, \Device\Serial2): a
// different adapter under the same name between two looks has another.
// Empty when the name is no DOS device now.
std::string DosDeviceTarget(const std::string& name) {
    std::string bare = name;
    if (bare.rfind("\\\\.\\", 0) == 0) bare = bare.substr(4);
    char target[1024] = {};
    return QueryDosDeviceA(bare.c_str(), target, sizeof target) != 0 ? std::string(target) : "";
}

UsbInfo FactsOf(const std::map<std::string, UsbInfo>& facts, const std::string& name) {
    std::string bare = name;
    if (bare.rfind("\\\\.\\", 0) == 0) bare = bare.substr(4);
    const auto it = facts.find(bare);
    return it != facts.end() ? it->second : UsbInfo{};
}

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
        auto* noticed = reinterpret_cast<bool*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (noticed != nullptr) *noticed = true;
        return TRUE;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

std::vector<ListedPort> ListPorts(const WatchSelection& selection) {
    std::vector<ListedPort> ports;
    const std::map<std::string, UsbInfo> facts = UsbFactsByPort();
    if (!selection.names.empty()) {
        for (const std::string& name : selection.names) {
            std::string target = DosDeviceTarget(name);
            if (!target.empty()) ports.push_back({PortInfo{name, FactsOf(facts, name)}, target});
        }
        return ports;
    }
    std::vector<std::string> names = RegistryPortNames();
    for (std::string& extra : ExtraPortNames()) {
        if (std::find(names.begin(), names.end(), extra) == names.end() &&
            !DosDeviceTarget(extra).empty()) {
            names.push_back(std::move(extra));
        }
    }
    for (const std::string& name : names) {
        if (!selection.pattern.empty() && !MatchesPattern(selection.pattern, name)) continue;
        ports.push_back({PortInfo{name, FactsOf(facts, name)}, DosDeviceTarget(name)});
    }
    return ports;
}

struct HotplugWaiter::TImpl {
    HANDLE wake = nullptr;
    HWND window = nullptr;  // made on the first Wait, on the watcher thread that pumps it
    HDEVNOTIFY registration = nullptr;
    bool windowTried = false;
    bool noticed = false;
    bool stopped = false;
    std::string why;

    // On the watcher thread: a window is destroyed by the thread that made it.
    void ReleaseWindow() {
        if (registration != nullptr) UnregisterDeviceNotification(registration);
        if (window != nullptr) DestroyWindow(window);
        registration = nullptr;
        window = nullptr;
    }

    void MakeWindow() {
        windowTried = true;
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WatchWindowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExA(&windowClass);  // fails harmlessly when already registered
        window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass.hInstance, nullptr);
        if (window == nullptr) {
            why = "no window for device-change notices";
            return;
        }
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&noticed));
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        registration = RegisterDeviceNotificationA(
            window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
        if (registration == nullptr) {
            why = "device-change notices refused";
            DestroyWindow(window);
            window = nullptr;
        }
    }
};

HotplugWaiter::HotplugWaiter() : impl_(std::make_unique<TImpl>()) {
    impl_->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (impl_->wake == nullptr) throw std::runtime_error("port watcher: no wake-up event");
}

HotplugWaiter::~HotplugWaiter() {
    impl_->ReleaseWindow();  // already done by the Wait that saw the stop, when there was one
    CloseHandle(impl_->wake);
}

// The window is made on the watcher thread's first Wait; until then notices are promised, and
// a refusal then shows in Describe and in the waits, which fall back to the interval the
// watcher chose for named ports (or a 500 ms re-listing when it chose none).
bool HotplugWaiter::HasNotices() const {
    return !impl_->windowTried || impl_->window != nullptr || impl_->stopped;
}

std::string HotplugWaiter::Describe() const {
    return HasNotices() ? "Windows device-change notices" : impl_->why;
}

HotplugWaiter::Woke HotplugWaiter::Wait(std::chrono::milliseconds timeout) {
    if (impl_->stopped) return Woke::Stop;
    if (!impl_->windowTried) impl_->MakeWindow();
    if (impl_->window == nullptr && timeout.count() < 0) timeout = std::chrono::milliseconds(500);
    const DWORD waitMs = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD left = INFINITE;
        if (waitMs != INFINITE) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= waitMs) return Woke::TimedOut;
            left = waitMs - spent;
        }
        const DWORD result = MsgWaitForMultipleObjects(1, &impl_->wake, FALSE, left, QS_ALLINPUT);
        if (result == WAIT_OBJECT_0) {
            impl_->stopped = true;
            impl_->ReleaseWindow();
            return Woke::Stop;
        }
        if (result == WAIT_TIMEOUT) return Woke::TimedOut;
        if (result == WAIT_FAILED) {
            Sleep(500);
            return Woke::TimedOut;
        }
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (impl_->noticed) {
            impl_->noticed = false;
            return Woke::Notice;
        }
    }
}

void HotplugWaiter::Wake() {
    SetEvent(impl_->wake);
}

}  // namespace quenmar::station::detail
