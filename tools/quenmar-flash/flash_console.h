// Terminal view of the update: prints the steps, the loader's log lines, the transfer's progress
// and the outcome from the run's typed events, keeps the outcome, and answers the window's modal
// boxes without a person (OK, and the --file answer for the open dialog).
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/toolkit.h"
#include "app/update_events.h"

// How much the terminal view says: errors only; the steps, progress and outcome; or those plus
// the log page's lines and the serial line's events (ports tried, bootloader polls).
enum class Verbosity { Quiet, Normal, Verbose };

class FlashConsole : public toolkit::IModalUi {
  public:
    explicit FlashConsole(bool terminal, Verbosity verbosity = Verbosity::Normal)
        : terminal_(terminal), verbosity_(verbosity) {}

    // `manualPort`: the run connects to `portName` instead of searching.
    void SetPort(bool manualPort, const std::string& portName);
    // Takes one event of the run (subscribe it before the window's creation handler runs).
    void On(const quenmar::update::Event& event);

    // The boxes need no answer here: the events have said what happened.
    void ShowMessage(const QString&) override {}
    bool AskIgnoreError(const QString&) override { return true; }
    QString OpenFile(const QString&, const QString&) override { return localFile; }

    // A line of the run's story on standard output (nothing when quiet).
    void Say(const std::string& text);
    // A line only --verbose shows.
    void Detail(const std::string& text);

    // Reports the failure on standard error (the detail, when given, on the lines after it; it
    // may hold several lines) and ends the run; only the first failure is reported.
    void Fail(const std::string& reason, const std::string& detail = {});
    bool Succeeded() const { return succeeded_ && !failed_; }
    bool Failed() const { return failed_; }
    // Every block went out, but the device confirmed none of it.
    bool Unconfirmed() const { return unconfirmed_ && !failed_; }

    // Stops the run where it is with `stopRun` (as a close of the window: the port closes, a
    // transfer ends at its next block boundary with CAN CAN), and keeps where that was. From
    // then on nothing else is reported.
    void Stop(int signal, const std::function<void()>& stopRun);
    bool Stopped() const { return stopped_; }
    // One line: which signal, where the run stopped and whether the device stays in its
    // bootloader. Call once the message loop has ended.
    std::string StopLine() const;
    // Set once a stop signal has come, even before Stop runs (the download notices it first).
    std::function<bool()> stopPending;

    QString localFile;  // the --file answer of the open dialog
    // Second line for a failure to get the firmware that the loader has no diagnostic for (the
    // download's URL).
    std::string failureHint;

  private:
    void OnOutcome(const quenmar::update::Outcome& outcome);
    void OnPortTried(const quenmar::update::PortTried& tried);
    void Hint(const std::string& text);
    void Progress(int sent, int total);
    void EndProgressLine();

    bool terminal_;
    Verbosity verbosity_;
    // Every port the search tried and what became of it, for the lines after "no device".
    std::vector<quenmar::update::PortTried> portsTried_;
    bool manualPort_ = false;
    std::string portName_;
    bool succeeded_ = false;
    bool failed_ = false;
    bool unconfirmed_ = false;
    bool stopped_ = false;
    int stopSignal_ = 0;
    std::string stoppedWhere_;
    bool stoppedInBootloader_ = false;
    bool stoppedInTransfer_ = false;
    // Where the run is, as its events have told.
    int step_ = 1;
    bool transferRunning_ = false;
    int blocksSent_ = 0;
    int blockCount_ = 0;
    bool progressLineOpen_ = false;
    int lastPlainDecile_ = -1;
    QElapsedTimer transferClock_;
};
