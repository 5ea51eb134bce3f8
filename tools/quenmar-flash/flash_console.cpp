/*
 * Turns each event of the run into terminal output. Step lines go through Say, lines shown only
 * under --verbose through Detail, and hints and failures go to standard error. The progress bar is
 * redrawn in place on a terminal, and elsewhere a plain line is printed once per ten percent.
 * State kept between events: the port choice from SetPort, the ports tried from SearchGaveUp, used
 * to word a failed result, the transfer's start time for the speed, and whether a bar line is
 * still open, so any other output first ends it.
 */
#include "flash_console.h"

#include <algorithm>
#include <csignal>
#include <type_traits>

#include "serial/answer_latency.h"

#include "result_words.h"

namespace update = quenmar::update;

// Read when step 3 is entered, so it has to be set before the run reaches that step.
void FlashConsole::SetPort(bool manualPort, const std::string& portName) {
    manualPort_ = manualPort;
    portName_ = portName;
}

void FlashConsole::On(const update::Event& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Each branch is compiled only for its own event type; an event type with no branch
            // prints nothing.
            if constexpr (std::is_same_v<E, update::LogLine>) {
                Detail("    " + e.text);
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                // The signed comment is the maker's word on what this is (the version).
                Say("      Firmware ready: " + std::to_string(e.imageSize) + " bytes" +
                    (e.originChecked ? " (" + e.trustedComment + ")" : std::string()));
            } else if constexpr (std::is_same_v<E, update::StepEntered>) {
                // Only step 3 gets a header line here; the [4/4] line comes from
                // BootloaderWaitStarted.
                if (e.step == 3)
                    Say(manualPort_ ? "[3/4] Connecting to " + portName_
                                    : "[3/4] Looking for the device on the serial ports");
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                OnPortTried(e);
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                // Kept until the result arrives, when Describe uses it to name every port the
                // search tried.
                portsTried_ = e.tried;
            } else if constexpr (std::is_same_v<E, update::PollSent>) {
                Detail("      Bootloader poll " + std::to_string(e.number) + " of " +
                       std::to_string(e.limit) + " sent");
            } else if constexpr (std::is_same_v<E, update::SlowAnswers>) {
                Hint(LatencyHint(e.port, e.meanDelay));
            } else if constexpr (std::is_same_v<E, update::DeviceFound>) {
                Say("      Device answered on " + e.port);
            } else if constexpr (std::is_same_v<E, update::BootloaderWaitStarted>) {
                Say("[4/4] Starting the bootloader");
            } else if constexpr (std::is_same_v<E, update::TransferStarted>) {
                Say("      Bootloader ready, sending the firmware");
                // The speed in the progress words is measured from here, and Progress(0, ...)
                // shows the empty bar at once.
                transferStart_ = std::chrono::steady_clock::now();
                Progress(0, e.blockCount);
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                Progress(e.sent, e.total);
            } else if constexpr (std::is_same_v<E, update::RunResult>) {
                OnResult(e);
            }
        },
        event);
}

// A success goes through Say, so --quiet hides it; a failure is always written, whatever the
// verbosity.
void FlashConsole::OnResult(const update::RunResult& result) {
    const flashwords::Words words =
        flashwords::Describe(result, stopSignal_.load(), portsTried_, failureHint);
    if (words.success) {
        Say(words.line);
        return;
    }
    // Any open bar is ended and standard output flushed first, so the error starts on a fresh line
    // after everything already printed.
    EndProgressLine();
    std::fflush(stdout);
    std::fprintf(stderr, "quenmar-flash: %s\n", words.line.c_str());
    for (const std::string& line : words.more)
        std::fprintf(stderr, "quenmar-flash: %s\n", line.c_str());
    std::fflush(stderr);
}

void FlashConsole::OnPortTried(const update::PortTried& tried) {
    if (tried.result == update::PortResult::Opened) {
        Say("      Port " + tried.port + " opened");
        return;
    }
    // A search that goes over the ports more than once marks the pass: with pass 2 the line begins
    // "<port> (pass 2)".
    const std::string where = "      " + tried.port +
                              (tried.pass > 0 ? " (pass " + std::to_string(tried.pass) + ")" : "");
    switch (tried.result) {
        case update::PortResult::Probed:
            Detail(where + ": probe sent");
            break;
        case update::PortResult::CtsOff:
            Detail(where + ": " + update::PortResultWord(tried.result) + ", no probe sent");
            break;
        case update::PortResult::OpenFailed:
            Detail(where + ": " + flashwords::PortWords(tried));
            break;
        // Already handled by the early return; listed so the switch names every result.
        case update::PortResult::Opened:
            break;
    }
}

void FlashConsole::EndProgressLine() {
    if (progressLineOpen_) {
        std::printf("\n");
        progressLineOpen_ = false;
    }
}

// Each line ends an open bar first and is flushed at once, so it shows while the run goes on.
void FlashConsole::Say(const std::string& text) {
    if (verbosity_ == Verbosity::Quiet) return;
    EndProgressLine();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void FlashConsole::Detail(const std::string& text) {
    if (verbosity_ == Verbosity::Verbose) Say(text);
}

// A hint is silenced by --quiet even though it goes to standard error.
void FlashConsole::Hint(const std::string& text) {
    if (verbosity_ == Verbosity::Quiet) return;
    EndProgressLine();
    std::fflush(stdout);
    std::fprintf(stderr, "quenmar-flash: hint: %s\n", text.c_str());
    std::fflush(stderr);
}

void FlashConsole::Progress(int sent, int total) {
    if (total <= 0 || verbosity_ == Verbosity::Quiet) return;
    // Multiplied in long long so that sent * 100 cannot overflow an int; with 37 of 512 blocks
    // sent, 3700 / 512 gives 7 percent.
    const int percent = static_cast<int>(static_cast<long long>(sent) * 100 / total);
    // The floor of a millisecond keeps the elapsed time above zero for the speed in the progress
    // words.
    const double seconds = std::max(
        0.001,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - transferStart_).count());
    const std::string words = flashwords::ProgressWords(sent, total, seconds);
    if (terminal_) {
        const int width = 30;
        // At 7 percent, 7 * 30 / 100 gives 2 '#' and 28 '.'; the '\r' redraws the same line, and
        // the ESC [K sequence clears what a longer earlier line left after it.
        const int filled = percent * width / 100;
        std::printf("\r      [%s%s] %s\x1b[K", std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), words.c_str());
        progressLineOpen_ = true;
    } else if (percent / 10 != lastPlainDecile_) {
        lastPlainDecile_ = percent / 10;
        std::printf("      %s\n", words.c_str());
    }
    std::fflush(stdout);
}
