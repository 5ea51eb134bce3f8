// Terminal view of the update: prints the steps, the loader's log lines, the transfer's progress
// and the outcome from the run's typed events, and keeps the outcome. It hears the events on the
// engine's thread; the program's own thread reads it only once the run has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/update_events.h"

// How much the terminal view says: errors only; the steps, progress and outcome; or those plus
// the log page's lines and the serial line's events (ports tried, bootloader polls).
enum class Verbosity { Quiet, Normal, Verbose };

class FlashConsole {
  public:
    explicit FlashConsole(bool terminal, Verbosity verbosity = Verbosity::Normal)
        : terminal_(terminal), verbosity_(verbosity) {}

    // `manualPort`: the run connects to `portName` instead of searching.
    void SetPort(bool manualPort, const std::string& portName);
    // Takes one event of the run (subscribe it before the window's creation handler runs).
    void On(const quenmar::update::Event& event);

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

    // A stop signal came (any thread): from now on no failure is reported, the run's Stopped
    // outcome says where it stopped.
    void Stop(int signal) { stopSignal_.store(signal); }
    // The run ended on a stop request (its Stopped outcome came), or a signal came before any
    // other outcome.
    bool Stopped() const {
        return stopped_ || (stopSignal_.load() != 0 && !Succeeded() && !Unconfirmed() && !failed_);
    }
    // One line: which signal, where the run stopped and whether the device stays in its
    // bootloader. Call once the run has ended.
    std::string StopLine() const;
    // Reports a failure of the bootloader wait that no late request made good. Call once the
    // run has ended.
    void Finish();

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
    std::atomic<int> stopSignal_{0};
    std::string stoppedWhere_;
    std::string pendingFailure_;  // the bootloader did not answer (a late "C" may still come)
    bool stoppedInBootloader_ = false;
    bool stoppedInTransfer_ = false;
    // Where the run is, as its events have told.
    int step_ = 1;
    bool transferRunning_ = false;
    int blocksSent_ = 0;
    int blockCount_ = 0;
    bool progressLineOpen_ = false;
    int lastPlainDecile_ = -1;
    std::chrono::steady_clock::time_point transferStart_;
};
