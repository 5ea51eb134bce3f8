// Step 4: bootloader entry, the wait for its request, and the XMODEM-CRC transfer.
#include <QPushButton>

#include "engine/answer_timing.h"
#include "engine/serial_transport.h"
#include "app/unit_maj.h"
#include "boot/boot.h"
#include "serial/serial_port.h"

using namespace quenmar::boot;
namespace update = quenmar::update;

namespace {

constexpr const char* kCompleted = "Update completed !";
constexpr int kCancelDrainMs = 250;  // after a stop's CAN CAN, before anything may close the port

}  // namespace

void TForm_Base::Button_UpdateDeviceClick(QObject*) {
    // One byte per packet from here on: the bootloader's "C" arrives as a packet of its own.
    SerialPort->SetStartString("");
    SerialPort->SetStopString(std::string(1, static_cast<char>(kCrcRequest)));
    SerialPort->SetPacketSize(1);
    Button_UpdateDevice->setEnabled(false);
    ColorProgress_Update->SetProgress(0);
    Label_Message->SetCaption("Waiting  bootloader...");
    SerialPort->SendText(std::string(kBootEntry));
    SerialPort->SendText(std::string(kBootConfirm));
    bootEntryWritten_ = true;
    Publish(update::BootloaderWaitStarted{SerialPort->Device()});
    toolkit::Pause(static_cast<int>(kBootEntrySettle.count()));
    Run.BlockNumber = 0;
    Run.BootRetries = 0;
    Timer_Boot->SetEnabled(true);
}

void TForm_Base::Timer_BootTimer(QObject*) {
    if (Run.BootRetries < kBootPollLimit) {
        ++Run.BootRetries;
        SerialPort->SendText(std::string(kBootPoll));
        Publish(update::PollSent{Run.BootRetries, kBootPollLimit});
        return;
    }
    Label_Message->SetCaption("Aborded!");
    Timer_Boot->SetEnabled(false);
    Button_UpdateDevice->setEnabled(true);
    Fail(update::Stage::Bootloader, "the device's bootloader did not answer");
}

void TForm_Base::BootloaderRequest() {
    Timer_Boot->SetEnabled(false);
    bootEntryWritten_ = false;
    Label_Message->SetCaption("Updating in progress...");
    Publish(update::TransferStarted{static_cast<int>(BlockCount(Run.ImageSize)), Run.ImageSize});
    Run.BlockNumber = 1;
    SendFirmware();
}

std::uint16_t TForm_Base::Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                                std::uint16_t initial) {
    return quenmar::boot::Crc16(data, count, polynomial, initial);
}

void TForm_Base::SendFirmware() {
    const auto blockCount = static_cast<std::int32_t>(BlockCount(Run.ImageSize));
    ColorProgress_Update->SetMaxValue(blockCount);

    // The packet thread is held in this handler's hand-off, so the sender reads the line itself.
    SerialLineTransport line(SerialPort->Line());
    // A USB adapter that holds the answers for its latency timer slows every block: say so once.
    TAnswerLatencyMeter answers(AnswerTimingTransport::LineTimeOfAnAnswer());
    AnswerTimingTransport transport(line, answers);
    XmodemHooks hooks;
    blocksSent_ = 0;
    hooks.blockSent = [this, &answers](int sent, int total) {
        blocksSent_ = sent;
        toolkit::ProcessMessages();
        ColorProgress_Update->SetProgress(sent);
        Publish(update::BlockSent{sent, total});
        if (answers.TakeHint()) {
            const std::string port = SerialPort->Device();
            AddLog(LatencyHint(port, answers.MeanDelay()));
            Publish(update::SlowAnswers{port, answers.MeanDelay(), answers.Samples()});
        }
    };
    hooks.stopRequested = [this] { return stopTransfer_; };
    transferRunning_ = true;
    const XmodemResult result =
        SendImage(transport, Run.Image.data(), Run.ImageSize, Run.BlockNumber, hooks);
    transferRunning_ = false;

    ReportTransfer(result);
    toolkit::Terminate();
}

void TForm_Base::ReportTransfer(const XmodemResult& result) {
    if (result.ok) {
        Publish(update::Outcome{
            update::OutcomeKind::Completed, update::Stage::Transfer, kCompleted, {}});
        Label_Message->SetCaption("Success !");
        toolkit::ShowMessage(kCompleted);
    } else if (result.unconfirmed) {
        Publish(update::Outcome{update::OutcomeKind::SentUnconfirmed,
                                update::Stage::Transfer,
                                kSentUnconfirmedText,
                                {}});
        Label_Message->SetCaption("Sent, not confirmed");
        toolkit::ShowMessage(kSentUnconfirmedText,
                             "No block was acknowledged on " + SerialPort->Device() + ".");
    } else if (stopTransfer_) {
        Publish(update::Outcome{
            update::OutcomeKind::Stopped, update::Stage::Transfer, result.error, {}});
        // Closing the port purges what the line still holds; on a pseudo-terminal or a USB
        // adapter that can be the CAN CAN that tells the bootloader to drop the partial image.
        toolkit::Pause(kCancelDrainMs);
    } else {
        const std::string message = "Update failed: " + result.error +
                                    "\r\nThe device stays in its bootloader; run the update again.";
        Fail(update::Stage::Transfer, message, result.error);
        Label_Message->SetCaption("Update failed");
        toolkit::ShowMessage(message, result.error + "\nPort: " + SerialPort->Device() +
                                          "\nBlocks sent: " + std::to_string(blocksSent_) +
                                          " of " + std::to_string(BlockCount(Run.ImageSize)));
    }
}

void TForm_Base::FormClose(QObject*) {
    // Closing the port from inside a packet event would wait for the packet thread, which waits
    // for that very event: stop a running transfer at its next block boundary instead, and let
    // the port close when the window is destroyed after the handler has returned.
    if (transferRunning_) stopTransfer_ = true;
    if (SerialPort->Active() && packetDepth_ == 0) SerialPort->ClosePort();
    toolkit::Terminate();
}
