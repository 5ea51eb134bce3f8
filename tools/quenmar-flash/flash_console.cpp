#include "flash_console.h"

#include <algorithm>
#include <csignal>
#include <type_traits>

#include "engine/stop_signals.h"
#include "engine/text_line.h"
#include "serial/answer_latency.h"

namespace update = quenmar::update;
using quenmar::engine::OneLine;

namespace {

// What is wrong with the firmware or its download, line by line, then the hint.
std::string FirmwareDetail(const std::string& detail, const std::string& hint) {
    std::string text;
    std::size_t from = 0;
    while (from < detail.size()) {
        std::size_t to = detail.find('\n', from);
        if (to == std::string::npos) to = detail.size();
        text += detail.substr(from, to - from) + "\n";
        from = to + 1;
    }
    if (!hint.empty()) text += hint + "\n";
    return text;
}

}  // namespace

void FlashConsole::SetPort(bool manualPort, const std::string& portName) {
    manualPort_ = manualPort;
    portName_ = portName;
}

void FlashConsole::On(const update::Event& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::LogLine>) {
                Detail("    " + e.text);
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                // The signed comment is the maker's word on what this is (the version).
                Say("      Firmware ready: " + std::to_string(e.imageSize) + " bytes" +
                    (e.originChecked ? " (" + e.trustedComment + ")" : std::string()));
            } else if constexpr (std::is_same_v<E, update::StepEntered>) {
                step_ = e.step;
                if (e.step == 3)
                    Say(manualPort_ ? "[3/4] Connecting to " + portName_
                                    : "[3/4] Looking for the device on the serial ports");
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                OnPortTried(e);
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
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
                transferRunning_ = true;
                blocksSent_ = 0;
                blockCount_ = e.blockCount;
                transferStart_ = std::chrono::steady_clock::now();
                Progress(0, e.blockCount);
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                blocksSent_ = e.sent;
                Progress(e.sent, e.total);
            } else if constexpr (std::is_same_v<E, update::ErrorReported>) {
                Fail(OneLine(e.message));
            } else if constexpr (std::is_same_v<E, update::Outcome>) {
                OnOutcome(e);
            }
        },
        event);
}

void FlashConsole::OnOutcome(const update::Outcome& outcome) {
    if (outcome.where == update::Stage::Transfer) transferRunning_ = false;
    switch (outcome.kind) {
        case update::OutcomeKind::Completed:
            pendingFailure_.clear();
            succeeded_ = true;
            Say(outcome.reason);
            return;
        case update::OutcomeKind::SentUnconfirmed:
            pendingFailure_.clear();
            unconfirmed_ = true;
            Say(outcome.reason);
            return;
        case update::OutcomeKind::Stopped:
            pendingFailure_.clear();
            if (stopSignal_.load() == 0) {
                Fail(outcome.reason);
                return;
            }
            stopped_ = true;
            stoppedInTransfer_ = outcome.where == update::Stage::Transfer;
            stoppedInBootloader_ = outcome.where == update::Stage::Transfer ||
                                   outcome.where == update::Stage::Bootloader;
            switch (outcome.where) {
                case update::Stage::Download:
                case update::Stage::FirmwareFile:
                    stoppedWhere_ = "while getting the firmware";
                    break;
                case update::Stage::Search:
                    stoppedWhere_ = "during the device search";
                    break;
                case update::Stage::Connect:
                    stoppedWhere_ = "while connecting to " + portName_;
                    break;
                case update::Stage::Bootloader:
                    stoppedWhere_ = "while waiting for the bootloader";
                    break;
                case update::Stage::Transfer:
                    break;
            }
            return;
        case update::OutcomeKind::Failed:
            break;
    }
    switch (outcome.where) {
        case update::Stage::Download:
        case update::Stage::FirmwareFile:
            Fail(OneLine(outcome.reason), FirmwareDetail(outcome.detail, failureHint));
            break;
        case update::Stage::Transfer:
            Fail(OneLine(outcome.reason));
            break;
        case update::Stage::Search: {
            // Then one line a port: why none of them led to the device.
            std::string ports;
            for (const update::PortTried& t : portsTried_)
                ports += t.port + ": " + update::DescribePortOutcome(t) + "\n";
            Fail(outcome.reason + "; name the port with --port", ports);
            break;
        }
        case update::Stage::Connect:
            // The second line says why the named port did not open.
            Fail(outcome.reason, outcome.detail.empty() ? "" : portName_ + ": " + outcome.detail);
            break;
        case update::Stage::Bootloader:
            // A late request for data may still start the transfer: said at the end if not.
            pendingFailure_ = outcome.reason;
            break;
    }
}

void FlashConsole::OnPortTried(const update::PortTried& tried) {
    if (tried.result == update::PortResult::Opened) {
        Say("      Port " + tried.port + " opened");
        return;
    }
    const std::string where = "      " + tried.port +
                              (tried.pass > 0 ? " (pass " + std::to_string(tried.pass) + ")" : "");
    switch (tried.result) {
        case update::PortResult::Probed:
            Detail(where + ": probe sent");
            break;
        case update::PortResult::CtsOff:
            Detail(where + ": CTS off, no probe sent");
            break;
        case update::PortResult::OpenFailed:
            Detail(where + ": " + update::DescribePortOutcome(tried));
            break;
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

void FlashConsole::Say(const std::string& text) {
    if (verbosity_ == Verbosity::Quiet) return;
    EndProgressLine();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void FlashConsole::Detail(const std::string& text) {
    if (verbosity_ == Verbosity::Verbose) Say(text);
}

void FlashConsole::Hint(const std::string& text) {
    if (verbosity_ == Verbosity::Quiet) return;
    EndProgressLine();
    std::fflush(stdout);
    std::fprintf(stderr, "quenmar-flash: hint: %s\n", text.c_str());
    std::fflush(stderr);
}

void FlashConsole::Progress(int sent, int total) {
    if (total <= 0 || verbosity_ == Verbosity::Quiet) return;
    const int percent = static_cast<int>(static_cast<long long>(sent) * 100 / total);
    const double seconds = std::max(
        0.001,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - transferStart_).count());
    const double rate = sent * 128.0 / seconds;
    if (terminal_) {
        const int width = 30;
        const int filled = percent * width / 100;
        std::printf("\r      [%s%s] %3d%%  %d/%d blocks  %.1f KiB/s\x1b[K",
                    std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                    percent, sent, total, rate / 1024);
        progressLineOpen_ = true;
    } else if (percent / 10 != lastPlainDecile_) {
        lastPlainDecile_ = percent / 10;
        std::printf("      %3d%%  %d/%d blocks  %.1f KiB/s\n", percent, sent, total, rate / 1024);
    }
    std::fflush(stdout);
}

void FlashConsole::Finish() {
    if (!pendingFailure_.empty() && !stopped_) Fail(pendingFailure_);
    pendingFailure_.clear();
}

std::string FlashConsole::StopLine() const {
    const char* name = quenmar::engine::StopSignals::Name(stopSignal_.load());
    const std::string where = stoppedInTransfer_ ? "during the transfer, before block " +
                                                       std::to_string(blocksSent_ + 1) + " of " +
                                                       std::to_string(blockCount_)
                                                 : stoppedWhere_;
    std::string line = std::string("stopped by ") + name + " " + where;
    if (stoppedInBootloader_) line += "; the device stays in its bootloader";
    return line;
}

void FlashConsole::Fail(const std::string& reason, const std::string& detail) {
    // A stop request ends the run with its own line; what the stop broke is no failure.
    if (failed_ || stopped_ || stopSignal_.load() != 0) return;
    failed_ = true;
    if (progressLineOpen_) std::printf("\n");
    std::fflush(stdout);
    std::fprintf(stderr, "quenmar-flash: %s\n", reason.c_str());
    std::size_t from = 0;
    while (from < detail.size()) {
        std::size_t to = detail.find('\n', from);
        if (to == std::string::npos) to = detail.size();
        std::fprintf(stderr, "quenmar-flash: %s\n", detail.substr(from, to - from).c_str());
        from = to + 1;
    }
    std::fflush(stderr);
}
