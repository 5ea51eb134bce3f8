// The worker waits on a condition variable rather than on Qt's blocking-queued call:
// the synchronisation then stays visible to ThreadSanitizer, and a call that Qt drops
// unrun (the application object destroyed first) still wakes the worker.
#include "serial/gui_handoff.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

struct THandOff {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;

    void Finish(bool hasRun, std::exception_ptr escaped) {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        ran = hasRun;
        error = std::move(escaped);
        finished.notify_all();
    }
};

// Travels with the queued call. When Qt destroys the call without running it, the
// last copy ends here and releases the waiting worker.
struct TDropGuard {
    explicit TDropGuard(std::shared_ptr<THandOff> h) : handOff(std::move(h)) {}
    TDropGuard(const TDropGuard&) = delete;
    TDropGuard& operator=(const TDropGuard&) = delete;
    ~TDropGuard() { handOff->Finish(false, nullptr); }

    std::shared_ptr<THandOff> handOff;
};

}  // namespace

void RunOnGuiThread(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        call();
        return;
    }

    auto handOff = std::make_shared<THandOff>();
    {
        auto guard = std::make_shared<TDropGuard>(handOff);
        QMetaObject::invokeMethod(
            app,
            [guard, &call] {
                std::exception_ptr escaped;
                try {
                    call();
                } catch (...) {
                    escaped = std::current_exception();
                }
                guard->handOff->Finish(true, escaped);
            },
            Qt::QueuedConnection);
    }

    std::unique_lock lock(handOff->mutex);
    handOff->finished.wait(lock, [&] { return handOff->done; });
    if (!handOff->ran) throw std::runtime_error("The GUI thread dropped a handed-over call unrun");
    if (handOff->error) std::rethrow_exception(handOff->error);
}
