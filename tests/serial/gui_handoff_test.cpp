/*
 * Checks RunOnGuiThread, which runs a function on the thread that owns the QCoreApplication. The
 * test body itself runs on that thread. Called from a worker, the call waits until the GUI thread
 * runs it, either through event processing (PumpUntil, PumpFor) or through RunPendingGuiCalls. An
 * exception thrown by the function comes back out of the worker's call. Called on the GUI thread,
 * the function runs at once.
 */
#include "serial/gui_handoff.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <future>
#include <stdexcept>

#include "test_support.h"

namespace {

// Compares against the thread of QCoreApplication::instance(), so an application object must exist
// while these tests run.
bool OnGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

TEST(SerialHandOff, RunsOnGuiThreadWhileWorkerWaits) {
    bool ranOnGui = false;
    // The worker is blocked inside RunOnGuiThread, so its future becomes ready only after the call
    // has run on the GUI thread.
    auto worker = std::async(std::launch::async, [&] {
        RunOnGuiThread([&] { ranOnGui = OnGuiThread(); });
        return true;
    });
    // Nothing runs until the GUI thread processes events.
    EXPECT_EQ(worker.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(PumpUntil([&] { return worker.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_TRUE(worker.get());
    EXPECT_TRUE(ranOnGui);
}

TEST(SerialHandOff, ErrorReturnsToWorker) {
    auto worker = std::async(std::launch::async, [] {
        try {
            // The exception is thrown on the GUI thread but is caught here, in the worker that
            // made the call.
            RunOnGuiThread([] { throw std::runtime_error("from the handler"); });
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    });
    ASSERT_TRUE(PumpUntil([&] { return worker.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(worker.get(), "from the handler");
}

TEST(SerialHandOff, RunsAtOnceOnGuiThread) {
    int calls = 0;
    // The test body is on the GUI thread, so the count is 1 without any event processing.
    RunOnGuiThread([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(SerialHandOff, PendingCallsRunOnRequestAndOnlyOnce) {
    int calls = 0;
    auto worker = std::async(std::launch::async, [&] { RunOnGuiThread([&] { ++calls; }); });
    // Wait until the call is pending, without processing events.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Only RunPendingGuiCalls is polled, never the event loop, so the worker can finish only if
    // that function runs the pending call.
    while (worker.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        RunPendingGuiCalls();
    }
    ASSERT_EQ(worker.wait_for(0ms), std::future_status::ready);
    PumpFor(50ms);  // the queued Qt event finds the call already run
    EXPECT_EQ(calls, 1);
}

}  // namespace
