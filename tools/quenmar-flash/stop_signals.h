// SIGINT and SIGTERM as a stop request that the GUI thread handles between its own steps.
// The handler only stores the signal in an atomic and writes one byte to a pipe (both
// async-signal-safe); a QSocketNotifier on the pipe hands the request to the GUI thread. A second
// signal ends the process at once with 128 + its number.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>

class QSocketNotifier;

class StopSignals : public QObject {
public:
    // Installs the handlers; only one instance may exist. Throws std::runtime_error when the
    // pipe cannot be made.
    StopSignals();
    ~StopSignals() override;

    // The first signal received (SIGINT or SIGTERM), 0 while none has come. Any thread.
    static int Received();
    // Set by the first signal; blocking work (the download) polls it. Any thread.
    static const std::atomic<bool>& Flag();

    // Runs on the GUI thread once a signal has come, with its number.
    std::function<void(int)> onStop;

private:
    QSocketNotifier* notifier_ = nullptr;
};
