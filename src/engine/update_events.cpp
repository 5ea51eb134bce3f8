#include "engine/update_events.h"

#include <algorithm>

namespace quenmar::update {

std::string DescribePortOutcome(const PortTried& tried) {
    switch (tried.result) {
        case PortResult::Probed:
            return "no answer";
        case PortResult::CtsOff:
            return "CTS off (no probe sent; is the device attached and switched on?)";
        case PortResult::Opened:
            return "opened";
        case PortResult::OpenFailed:
            break;
    }
    return tried.error.empty() ? "could not be opened" : tried.error;
}

int Events::Subscribe(Listener listener) {
    listeners_.push_back({nextId_, std::move(listener)});
    return nextId_++;
}

void Events::Unsubscribe(int id) {
    std::erase_if(listeners_, [id](const Entry& e) { return e.id == id; });
}

void Events::Publish(const Event& event) const {
    // A copy: a listener may subscribe or unsubscribe while it runs.
    const std::vector<Entry> listeners = listeners_;
    for (const Entry& e : listeners) e.listener(event);
}

}  // namespace quenmar::update
