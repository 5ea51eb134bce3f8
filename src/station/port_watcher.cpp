/*
 * Runs a watch of serial ports on a thread of its own: TImpl holds the selection, the handlers, a
 * hot-plug waiter and the last listing. Run lists the ports, reports the differences from the
 * previous listing, then waits on the waiter and lists again, until Stop wakes the waiter and
 * joins the thread. Ports are compared by name and identity, so an adapter replaced under the same
 * name is reported gone and then appeared.
 */
#include "station/port_watcher.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "serial/port_discovery.h"
#include "station/port_listing.h"

namespace quenmar::station {

struct PortWatcher::TImpl {
    WatchSelection selection;
    WatchHandlers handlers;
    detail::HotplugWaiter waiter;
    // The listing last reported; the next listing is compared against it.
    std::vector<detail::ListedPort> present;  // watcher thread only
    std::once_flag stopOnce;
    std::thread thread;

    // Names no hot-plug notice covers must be looked at on a timer; so must everything when the
    // system gives no notices.
    bool NeedsRelisting() const {
        // Run calls this once, so the timeout chosen at the start holds for the whole watch.
        return !waiter.HasNotices() || !selection.names.empty() ||
               !detail::ExtraPortNames().empty();
    }

    // A port whose identity changed between two looks went and came back.
    void Report(std::vector<detail::ListedPort> now) {
        auto has = [](const std::vector<detail::ListedPort>& ports, const detail::ListedPort& p) {
            return std::any_of(ports.begin(), ports.end(), [&p](const detail::ListedPort& q) {
                // Both must match: COM3 at \Device\VCP0, then COM3 at \Device\VCP1, gives
                // gone("COM3") and then appeared for COM3.
                return q.info.name == p.info.name && q.identity == p.identity;
            });
        };
        // Every gone call comes before any appeared call of the same listing.
        for (const detail::ListedPort& old : present) {
            if (!has(now, old) && handlers.gone) handlers.gone(old.info.name);
        }
        for (const detail::ListedPort& port : now) {
            if (!has(present, port) && handlers.appeared) handlers.appeared(port.info);
        }
        present = std::move(now);
    }

    void Run() {
        const bool relist = NeedsRelisting();
        const std::chrono::milliseconds timeout =
            relist ? kRelistInterval : std::chrono::milliseconds(-1);
        // With present still empty, every port of the first listing is reported as appeared.
        Report(detail::ListPorts(selection));
        for (;;) {
            if (waiter.Wait(timeout) == detail::HotplugWaiter::Woke::Stop) return;
            Report(detail::ListPorts(selection));
        }
    }
};

PortWatcher::PortWatcher(WatchSelection selection, WatchHandlers handlers)
    : impl_(std::make_unique<TImpl>()) {
    impl_->selection = std::move(selection);
    impl_->handlers = std::move(handlers);
    // The thread gets the raw TImpl pointer; this is sound only because the destructor's Stop
    // joins the thread before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

PortWatcher::~PortWatcher() {
    Stop();
}

void PortWatcher::Stop() {
    std::call_once(impl_->stopOnce, [this] {
        // Wake comes before join, so a wait without a time limit returns.
        impl_->waiter.Wake();
        if (impl_->thread.joinable()) impl_->thread.join();
    });
}

std::string PortWatcher::Mechanism() const {
    const std::string interval = std::to_string(kRelistInterval.count()) + " ms";
    if (!impl_->waiter.HasNotices()) {
        return "re-listing every " + interval + " (" + impl_->waiter.Describe() + ")";
    }
    if (impl_->NeedsRelisting()) {
        return impl_->waiter.Describe() + ", names given by hand looked at every " + interval;
    }
    return impl_->waiter.Describe();
}

bool MatchesPattern(const std::string& pattern, const std::string& name) {
    // Iterative glob match with one backtrack point for the last '*'.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Tracing "COM*" against "COM12": the star sets starP=3 and starN=3, then each
            // backtrack moves n on by one until the name ends, leaving p at 4, the pattern's size.
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace detail {

std::vector<std::string> ExtraPortNames() {
    return ::ExtraPortNames();
}

}  // namespace detail

}  // namespace quenmar::station
