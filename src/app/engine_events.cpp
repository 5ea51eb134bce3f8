// The engine's events on the GUI thread: the window's record of the run and its controls follow
// each one, in the order the run made them.
#include <QPushButton>
#include <type_traits>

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
            } else if constexpr (std::is_same_v<E, update::Outcome>) {
                ShowOutcome(e);
            }
            Publish(e);
        },
        event);
}

void TForm_Base::ShowOutcome(const update::Outcome& outcome) {
    if (outcome.kind == update::OutcomeKind::Completed) {
        Label_Message->SetCaption("Success !");
    } else if (outcome.kind == update::OutcomeKind::SentUnconfirmed) {
        Label_Message->SetCaption("Sent, not confirmed");
    } else if (outcome.kind == update::OutcomeKind::Failed) {
        if (outcome.where == update::Stage::Bootloader) {
            Timer_BootTimer(this);
        } else if (outcome.where == update::Stage::Transfer) {
            Label_Message->SetCaption("Update failed");
        }
    }
}
