#include "support/pump.h"

#include <QCoreApplication>
#include <thread>

#include "support/pty.h"

using namespace std::chrono_literals;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds time) {
    PumpUntil([] { return false; }, time);
}

bool WaitConsumed(const Pty& pty) {
    // The pty moves written bytes to the slave's input asynchronously; give it a moment
    // before trusting an empty input queue.
    PumpFor(30ms);
    return PumpUntil([&] { return pty.InputWaiting() == 0; });
}
