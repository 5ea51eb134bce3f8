// Windows: the system's serial ports and their USB facts from the serial library's listing (the
// registry's serial device map and SetupAPI), and device-change notices through a
// message-only window on the watcher thread, registered for every device interface class (USB
// serial drivers do not all announce the COM port interface). An event object wakes the wait.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format off
#include <dbt.h>
// clang-format on

#include <algorithm>
#include <stdexcept>

#include "serial/port_discovery.h"
#include "station/port_listing.h"

namespace quenmar::station::detail {
namespace {

constexpr const char kWindowClass[] = "QuenmarPortWatcher";

PortInfo FromSystem(TSystemPort port) {
    return {std::move(port.Name),
            {std::move(port.Usb.VendorProduct), std::move(port.Usb.SerialNumber),
             std::move(port.Usb.Manufacturer), std::move(port.Usb.Product)}};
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
    if (!selection.names.empty()) {
        for (const std::string& name : selection.names) {
            std::string target = DosDeviceTarget(name);
            if (!target.empty()) {
                ports.push_back({FromSystem(TSystemPort{name, UsbFactsOf(name)}), target});
            }
        }
        return ports;
    }
    std::vector<TSystemPort> system = ListSystemPorts();
    for (std::string& extra : ExtraPortNames()) {
        const bool listed = std::any_of(system.begin(), system.end(),
                                        [&extra](const TSystemPort& p) { return p.Name == extra; });
        if (!listed && !DosDeviceTarget(extra).empty()) {
            system.push_back({extra, UsbFactsOf(extra)});
        }
    }
    for (TSystemPort& port : system) {
        if (!selection.pattern.empty() && !MatchesPattern(selection.pattern, port.Name)) continue;
        std::string target = DosDeviceTarget(port.Name);
        ports.push_back({FromSystem(std::move(port)), std::move(target)});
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
