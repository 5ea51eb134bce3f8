// The engine's events on the GUI thread: the window's record of the run and its controls follow
// each one, in the order the run made them.
#include <QPushButton>
#include <type_traits>

#include "app/outcome_texts.h"
#include "app/unit_maj.h"

namespace update = quenmar::update;

void TForm_Base::Show(const update::Event& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::StepEntered>) {
                Run.Step = e.step;
                RunStep();
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                FirmwareReady(e);
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                if (e.pass == 0)  // the port by hand
                    Label_Comment3->SetCaption(e.result == update::PortResult::OpenFailed
                                                   ? "Open port error!"
                                                   : "Port opened");
                if (e.result == update::PortResult::Opened) Run.Port = e.port;
            } else if constexpr (std::is_same_v<E, update::SearchProgress>) {
                // A scan after the window's own first one ends a search pass.
                if (e.index == 0 && Run.Step == 3) ++Run.ScanPasses;
                Run.PortIndex = e.index;
                Run.PortCount = e.count;
                Timer_ConnexionTimer(this);
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                FallBackToManualMode(e);
            } else if constexpr (std::is_same_v<E, update::DeviceFound>) {
                Run.Port = e.port;
                SerialPortPacket(this, true);
            } else if constexpr (std::is_same_v<E, update::BootloaderWaitStarted>) {
                Run.Port = e.port;
                Run.BlockNumber = 0;
                Run.BootRetries = 0;
                Button_UpdateDevice->setEnabled(false);
                ColorProgress_Update->SetProgress(0);
                Label_Message->SetCaption("Waiting  bootloader...");
            } else if constexpr (std::is_same_v<E, update::PollSent>) {
                Run.BootRetries = e.number;
            } else if constexpr (std::is_same_v<E, update::TransferStarted>) {
                Run.BlockNumber = 1;
                ColorProgress_Update->SetMaxValue(e.blockCount);
                SerialPortPacket(this, false);
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                Run.BlockNumber = e.sent + 1;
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
            }
            Publish(e);
        },
        event);
}

void TForm_Base::ShowOutcome(const update::RunResult& result) {
    // A device unplugged in the bootloader wait ends it as the polls running out do.
    if (result.kind == update::OutcomeKind::Failed && result.stage == update::Stage::Bootloader &&
        result.cause == update::Cause::DeviceGone)
        Timer_BootTimer(this);
    if (const char* caption = OutcomeCaption(result)) Label_Message->SetCaption(caption);
}
