// The shared database's sender for a station: the entries of its tries go on a thread apart.
#include "history/history.h"

namespace quenmar::history {

// The options are moved in first and the thread starts last, so Loop only ever sees fully set
// fields; forcing sendNow makes every pass a real send whatever the caller gave.
Sender::Sender(RecordOptions options, Notify notify, std::chrono::milliseconds retry)
    : options_(std::move(options)), notify_(std::move(notify)), retry_(retry) {
    options_.sendNow = true;
    thread_ = std::thread([this] { Loop(); });
}

// Setting stopping_ under the lock lets Loop's wait predicate see it; Loop then makes one final
// SendWaiting pass before returning, so join may wait about kSharedConnectWait.
Sender::~Sender() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Sender::Kick() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        kicked_ = true;
    }
    wake_.notify_all();
}

void Sender::Loop() {
    bool failing = false;
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            // While entries wait, look again every retry_; else only when kicked.
            const auto woken = [this] { return kicked_ || stopping_; };
            // After a failed attempt, a retry_ timeout with no kick still falls through to another
            // send; with nothing waiting, only a kick or stopping_ wakes it.
            if (waiting_.load() > 0)
                wake_.wait_for(hold, retry_, woken);
            else
                wake_.wait(hold, woken);
            // Cleared before sending, so a Kick arriving during SendWaiting sets it again and
            // causes another pass at once.
            kicked_ = false;
            last = stopping_;
        }
        const RecordResult r = SendWaiting(options_);
        sent_ += r.sent;
        waiting_ = r.waiting;
        // failing persists across passes, so the first failing attempt reports its first notice
        // and the first notice-free attempt reports the return.
        if (!r.notices.empty() && !failing) {
            failing = true;
            if (notify_) notify_(r.notices.front());
        } else if (r.notices.empty() && failing) {
            failing = false;
            if (notify_)
                notify_("the shared history " + RedactUrl(options_.sharedUrl) +
                        " can be reached again; the entries that waited were sent");
        }
        if (last) return;
    }
}

}  // namespace quenmar::history
