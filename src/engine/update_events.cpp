/*
 * Gives port results and causes their fixed words, and keeps the listener list of one run's
 * events. Subscribe hands out increasing ids, Unsubscribe removes by id, and Publish calls the
 * listeners in subscription order on the caller's thread.
 */
#include "engine/update_events.h"

#include <algorithm>

namespace quenmar::update {

const char* PortResultWord(PortResult result) {
    switch (result) {
        case PortResult::Probed:
            return "no answer";
        case PortResult::CtsOff:
            return "CTS off";
        case PortResult::Opened:
            return "opened";
        case PortResult::OpenFailed:
            // OpenFailed falls through to the shared return below, which also answers any value
            // outside the enumeration.
            break;
    }
    return "could not be opened";
}

std::string DescribePortOutcome(const PortTried& tried) {
    if (tried.result == PortResult::CtsOff)
        return std::string(PortResultWord(tried.result)) +
               " (no probe sent; is the device attached and switched on?)";
    // A failed open reports its own error text when it has one; an empty error falls back to
    // "could not be opened".
    if (tried.result == PortResult::OpenFailed && !tried.error.empty()) return tried.error;
    return PortResultWord(tried.result);
}

const char* CauseName(Cause cause) {
    switch (cause) {
        case Cause::None: return "none";
        case Cause::ServerUnreachable: return "server_unreachable";
        case Cause::HttpStatus: return "http_status";
        case Cause::SignatureUnavailable: return "signature_unavailable";
        case Cause::SignatureRefused: return "signature_refused";
        case Cause::FileRefused: return "file_refused";
        case Cause::FileUnreadable: return "file_unreadable";
        case Cause::WorkFolder: return "work_folder";
        case Cause::NoDeviceAnswered: return "no_device_answered";
        case Cause::NoPortOpened: return "no_port_opened";
        case Cause::PortOpenFailed: return "port_open_failed";
        case Cause::BootloaderSilent: return "bootloader_silent";
        case Cause::DeviceGone: return "device_gone";
        case Cause::TransferFailed: return "transfer_failed";
        case Cause::Unconfirmed: return "unconfirmed";
        case Cause::StopRequested: return "stop_requested";
        case Cause::Internal: return "internal";
    }
    // A value outside the enumeration is written as "internal".
    return "internal";
}

int Events::Subscribe(Listener listener) {
    listeners_.push_back({nextId_, std::move(listener)});
    // Ids start at 1 and are not reused within one Events object, so an old id can never remove a
    // newer listener.
    return nextId_++;
}

void Events::Unsubscribe(int id) {
    // An unknown or already removed id removes nothing.
    std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void Events::Publish(const Event& event) const {
    // A copy: a listener may subscribe or unsubscribe while it runs.
    const std::vector<Entry> listeners = listeners_;
    for (const Entry& e : listeners) e.listener(event);
}

}  // namespace quenmar::update
