// The worker waits on a condition variable rather than on Qt's blocking-queued call:
// the synchronisation stays visible to ThreadSanitizer, a call that Qt drops unrun
// (the application object destroyed first) still wakes the worker, and a waiting GUI
// thread can run the pending calls itself (RunPendingGuiCalls). Each call is run once:
// whoever claims it first, the queued Qt event or RunPendingGuiCalls.
#include "serial/gui_handoff.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

struct THandOff {
    explicit THandOff(const std::function<void()>* c) : call(c) {}

    const std::function<void()>* call;  // valid until done: its worker waits till then
    std::mutex mutex;
    std::condition_variable finished;
    bool claimed = false;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;
};

std::mutex gPendingMutex;
std::vector<std::shared_ptr<THandOff>> gPending;  // handed over, not yet claimed

void Unlist(const std::shared_ptr<THandOff>& handOff) {
    std::lock_guard lock(gPendingMutex);
    gPending.erase(std::remove(gPending.begin(), gPending.end(), handOff), gPending.end());
}

bool Claim(THandOff& handOff) {
    std::lock_guard lock(handOff.mutex);
    if (handOff.claimed) return false;
    handOff.claimed = true;
    return true;
}

void Finish(THandOff& handOff, bool ran, std::exception_ptr error) {
    std::lock_guard lock(handOff.mutex);
    handOff.done = true;
    handOff.ran = ran;
    handOff.error = std::move(error);
    handOff.finished.notify_all();
}

// GUI thread: runs the call unless someone else has claimed it.
void RunHandOff(const std::shared_ptr<THandOff>& handOff) {
    if (!Claim(*handOff)) return;
    Unlist(handOff);
    std::exception_ptr escaped;
    try {
        (*handOff->call)();
    } catch (...) {
        escaped = std::current_exception();
    }
    Finish(*handOff, true, escaped);
}

// Travels with the queued Qt call. When Qt destroys the call without running it, the
// last copy ends here and releases the waiting worker.
class TDropGuard {
  public:
    explicit TDropGuard(std::shared_ptr<THandOff> handOff) : handOff_(std::move(handOff)) {}
    TDropGuard(const TDropGuard&) = delete;
    TDropGuard& operator=(const TDropGuard&) = delete;
    ~TDropGuard() {
        if (!Claim(*handOff_)) return;
        Unlist(handOff_);
        Finish(*handOff_, false, nullptr);
    }

    const std::shared_ptr<THandOff>& HandOff() const { return handOff_; }

  private:
    std::shared_ptr<THandOff> handOff_;
};

}  // namespace

void RunOnGuiThread(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        call();
        return;
    }

    auto handOff = std::make_shared<THandOff>(&call);
    {
        std::lock_guard lock(gPendingMutex);
        gPending.push_back(handOff);
    }
    {
        auto guard = std::make_shared<TDropGuard>(handOff);
        QMetaObject::invokeMethod(
            app, [guard] { RunHandOff(guard->HandOff()); }, Qt::QueuedConnection);
    }

    std::unique_lock lock(handOff->mutex);
    handOff->finished.wait(lock, [&] { return handOff->done; });
    if (!handOff->ran) throw std::runtime_error("The GUI thread dropped a handed-over call unrun");
    if (handOff->error) std::rethrow_exception(handOff->error);
}

void RunPendingGuiCalls() {
    std::vector<std::shared_ptr<THandOff>> pending;
    {
        std::lock_guard lock(gPendingMutex);
        pending = gPending;  // calls handed over later wait for the next round
    }
    for (const auto& handOff : pending) RunHandOff(handOff);
}
