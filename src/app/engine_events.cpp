// The engine's events on the GUI thread: the window's controls and its log page follow each one,
// in the order the run made them. The run's facts (blocks, polls, passes, the image) are the
// engine's; the window shows them and keeps none.
#include <QPushButton>
#include <algorithm>
#include <type_traits>

#include "app/outcome_texts.h"
#include "app/unit_maj.h"

namespace update = quenmar::update;

namespace {

// "3 KiB of 48 KiB received": what has come of the firmware file.
std::string ReceivedWords(const update::DownloadProgress& p) {
    const auto words = [](std::int64_t bytes) {
        return bytes < 10 * 1024 ? std::to_string(bytes) + " bytes"
                                 : std::to_string(bytes / 1024) + " KiB";
    };
    return words(p.received) + (p.announced > 0 ? " of " + words(p.announced) : "") + " received";
}

}  // namespace

void TForm_Base::LogEvent(const update::Event& event) {
    // The log page tells the whole run: each step, each port tried, the bootloader entry and its
    // polls, the transfer, every error and the outcome with its cause. The loader's and the
    // engine's own lines come as LogLine.
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::StepEntered>) {
                static const char* const kPanels[] = {"2 - Firmware file", "3 -  Device detect",
                                                      "4 - Device Firmware update"};
                if (e.step >= 2 && e.step <= 4)
                    AppendToMemo(std::string("Step ") + kPanels[e.step - 2]);
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                AppendToMemo("Firmware ready: " + std::to_string(e.imageSize) + " bytes from " +
                             e.fileName);
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                const std::string what =
                    e.pass == 0 ? "Port by hand " : "Search pass " + std::to_string(e.pass) + ": ";
                AppendToMemo(what + e.port + ": " + update::DescribePortOutcome(e));
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                AppendToMemo("The search gave up: choose the port and press Connect");
            } else if constexpr (std::is_same_v<E, update::DeviceFound>) {
                AppendToMemo("The device answered on " + e.port);
            } else if constexpr (std::is_same_v<E, update::BootloaderWaitStarted>) {
                AppendToMemo("Bootloader entry sent on " + e.port +
                             "; waiting for its request for data");
            } else if constexpr (std::is_same_v<E, update::PollSent>) {
                AppendToMemo("Bootloader poll " + std::to_string(e.number) + " of " +
                             std::to_string(e.limit));
            } else if constexpr (std::is_same_v<E, update::BootloaderGaveUp>) {
                AppendToMemo("The bootloader did not answer " + std::to_string(e.polls) +
                             " polls on " + e.port + ": Aborded!");
            } else if constexpr (std::is_same_v<E, update::TransferStarted>) {
                AppendToMemo("The bootloader asked for data: sending " +
                             std::to_string(e.blockCount) + " blocks (" +
                             std::to_string(e.imageSize) + " bytes)");
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                // A line a tenth of the way, and the last block.
                const int step = std::max(1, e.total / 10);
                if (e.sent % step == 0 || e.sent == e.total)
                    AppendToMemo("Block " + std::to_string(e.sent) + " of " +
                                 std::to_string(e.total) + " sent");
            } else if constexpr (std::is_same_v<E, update::ErrorReported>) {
                AppendToMemo("Error: " + e.message);
            } else if constexpr (std::is_same_v<E, update::RunResult>) {
                // A box that ends the program told it already (and carries the log).
                if (!outcomeLogged_)
                    for (const std::string& line : OutcomeLogLines(e)) AppendToMemo(line);
            }
        },
        event);
}

void TForm_Base::Show(const update::Event& event) {
    LogEvent(event);
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::Prepared>) {
                FillPortList(e.listed);
                prepared_ = true;
            } else if constexpr (std::is_same_v<E, update::StepEntered>) {
                RunStep(e.step);
            } else if constexpr (std::is_same_v<E, update::DownloadProgress>) {
                Label_Received->SetCaption(QString::fromStdString(ReceivedWords(e)));
                Label_Received->show();
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                Label_Received->hide();
                FirmwareReady(e);
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                if (e.pass == 0)  // the port by hand
                    Label_Comment3->SetCaption(e.result == update::PortResult::OpenFailed
                                                   ? "Open port error!"
                                                   : "Port opened");
            } else if constexpr (std::is_same_v<E, update::SearchProgress>) {
                Timer_ConnexionTimer(this, e.index, e.count);
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                FallBackToManualMode(e);
            } else if constexpr (std::is_same_v<E, update::DeviceFound>) {
                SerialPortPacket(this, true);
            } else if constexpr (std::is_same_v<E, update::BootloaderWaitStarted>) {
                Button_UpdateDevice->setEnabled(false);
                ColorProgress_Update->SetProgress(0);
                Label_Message->SetCaption("Waiting  bootloader...");
            } else if constexpr (std::is_same_v<E, update::TransferStarted>) {
                ColorProgress_Update->SetMaxValue(e.blockCount);
                SerialPortPacket(this, false);
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                ColorProgress_Update->SetProgress(e.sent);
            } else if constexpr (std::is_same_v<E, update::LogLine>) {
                AppendToMemo(e.text);
            } else if constexpr (std::is_same_v<E, update::ErrorReported>) {
                // Published below first: the error box is modal.
                Publish(e);
                if (!TerminateRequested()) toolkit::ReportError(ModalUi(), e.message);
                return;
            } else if constexpr (std::is_same_v<E, update::BootloaderGaveUp>) {
                Timer_BootTimer(this);
            } else if constexpr (std::is_same_v<E, update::RunResult>) {
                ShowOutcome(e);
                // Published first: the box below is modal.
                Publish(e);
                if (const std::string gone = DeviceGoneText(e);
                    !gone.empty() && !TerminateRequested())
                    toolkit::ShowMessage(ModalUi(), gone);
                return;
            }
            Publish(e);
        },
        event);
}

void TForm_Base::ShowOutcome(const update::RunResult& result) {
    endsProgram_ = EndsProgram(result);
    Label_Received->hide();
    // A device unplugged in the bootloader wait ends it as the polls running out do, and no
    // other try can reach it.
    if (result.kind == update::OutcomeKind::Failed && result.stage == update::Stage::Bootloader &&
        result.cause == update::Cause::DeviceGone)
        Timer_BootTimer(this);
    if (result.deviceGone && result.stage != update::Stage::Transfer)
        Button_UpdateDevice->setEnabled(false);
    if (const char* caption = OutcomeCaption(result)) Label_Message->SetCaption(caption);
}
