// Terminal view of the update: prints the steps, the loader's log lines, the transfer's progress
// and the run's result from the run's typed events (the words are result_words.h's). It hears
// the events on the engine's thread.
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

    // A stop signal came (any thread): the run's Stopped result is worded with its name.
    void Stop(int signal) { stopSignal_.store(signal); }

    // Second line for a failure to get the firmware (where the download comes from).
    std::string failureHint;

  private:
    // The run's one result: its line on standard output (completed, unconfirmed) or standard
    // error, with the lines after it.
    void OnResult(const quenmar::update::RunResult& result);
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
    std::atomic<int> stopSignal_{0};
    bool progressLineOpen_ = false;
    int lastPlainDecile_ = -1;
    std::chrono::steady_clock::time_point transferStart_;
};
