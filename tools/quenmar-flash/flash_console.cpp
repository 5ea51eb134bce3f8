#include "flash_console.h"

#include <QComboBox>
#include <QTimer>

#include <algorithm>
#include <csignal>

#include "app/unit_maj.h"

namespace {

// The window's texts break lines without ending the sentence ("... 10 times\r\nThe device ...");
// on one line the break becomes the end of a sentence.
std::string OneLine(const QString& text) {
    QString t = text;
    t.replace("\r\n", "\n");
    QStringList lines = t.split('\n', Qt::SkipEmptyParts);
    for (QString& line : lines) {
        line = line.simplified();
        if (!line.isEmpty() && !QString(".!?:;,").contains(line.back())) line += '.';
    }
    lines.removeAll(QString());
    return lines.join(' ').toStdString();
}

// The loader's diagnostics ("> CheckSum error in .hex file, line 2") name what is wrong with a
// firmware file; the window's message box does not.
bool IsLoaderError(const std::string& line) {
    return line.rfind("> ", 0) == 0 && line.find("error") != std::string::npos;
}

}  // namespace

void FlashConsole::Attach(TForm_Base* form, bool manualPort, const std::string& portName) {
    form_ = form;
    manualPort_ = manualPort;
    portName_ = portName;
    form->OnLog = [this](const std::string& line) {
        if (firstLoaderError_.empty() && IsLoaderError(line)) firstLoaderError_ = line.substr(2);
        Say("    " + line);
    };
    // The caption comes just before the window moves on to step 3; in manual mode step 3 runs to
    // its end without returning to the event loop, so Watch() could not see it.
    connect(form->Label_Message1, &TLabel::captionChanged, this, [this](const QString& c) {
        if (c != "Data ready to update") return;
        Say("      Firmware ready: " + std::to_string(ImageSize) + " bytes");
        Say(manualPort_ ? "[3/4] Connecting to " + portName_
                        : "[3/4] Looking for the device on the serial ports");
    });
    connect(form->Label_Comment3, &TLabel::captionChanged, this, [this](const QString& c) {
        if (c == "Device connected !") Say("      Device answered on " + form_->SerialPortDevice());
        if (c == "Port opened") Say("      Port " + form_->SerialPortDevice() + " opened");
        if (c == "Open port error!") Fail("could not open the serial port \"" + portName_ + "\"");
    });
    connect(form->Label_Message, &TLabel::captionChanged, this, [this](const QString& c) {
        if (c == "Waiting  bootloader...") Say("[4/4] Starting the bootloader");
        if (c == "Updating in progress...") {
            Say("      Bootloader ready, sending the firmware");
            transferClock_.start();
        }
        if (c == "Aborded!") Fail("the device's bootloader did not answer");
    });
    connect(form->ColorProgress_Update, &TColorProgress::changed, this,
            [this](int sent, int total) { if (transferClock_.isValid()) Progress(sent, total); });
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] { Watch(); });
    watch->start(100);
}

void FlashConsole::Say(const std::string& text) {
    if (progressLineOpen_) {
        std::printf("\n");
        progressLineOpen_ = false;
    }
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void FlashConsole::Progress(int sent, int total) {
    if (total <= 0) return;
    const int percent = static_cast<int>(static_cast<long long>(sent) * 100 / total);
    const double seconds = std::max(0.001, transferClock_.elapsed() / 1000.0);
    const double rate = sent * 128.0 / seconds;
    if (terminal_) {
        const int width = 30;
        const int filled = percent * width / 100;
        std::printf("\r      [%s%s] %3d%%  %d/%d blocks  %.1f KiB/s\x1b[K", std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), percent, sent, total, rate / 1024);
        progressLineOpen_ = true;
    } else if (percent / 10 != lastPlainDecile_) {
        lastPlainDecile_ = percent / 10;
        std::printf("      %3d%%  %d/%d blocks  %.1f KiB/s\n", percent, sent, total, rate / 1024);
    }
    std::fflush(stdout);
}

void FlashConsole::Watch() {
    if (failed_ || succeeded_ || stopped_ || !form_) return;
    // The automatic search gives up by falling back to a manual choice that nobody will make here.
    if (!manualPort_ && ManualMode && Step == 3) {
        QStringList ports;
        for (int i = 0; i < form_->ComboBox_SerialPorts->count(); ++i) ports << form_->ComboBox_SerialPorts->itemText(i);
        Fail("no device answered on the serial ports (" +
             (ports.isEmpty() ? std::string("none found") : ports.join(", ").toStdString()) +
             "); name the port with --port");
    }
}

void FlashConsole::ShowMessage(const QString& text) {
    if (text == "Update completed !") {
        succeeded_ = true;
        Say("Update completed !");
        return;
    }
    if (text == QString::fromUtf8(kSentUnconfirmedText)) {
        unconfirmed_ = true;
        Say(text.toStdString());
        return;
    }
    Fail(OneLine(text), Detail());
}

void FlashConsole::Stop(int signal) {
    // Once the outcome is known the run is over: a late signal changes nothing about it.
    if (stopped_ || !form_ || succeeded_ || unconfirmed_ || failed_) return;
    stopped_ = true;
    stopSignal_ = signal;
    if (form_->TransferRunning()) {
        stoppedInTransfer_ = true;
        stoppedInBootloader_ = true;
    } else if (Step >= 4) {
        stoppedWhere_ = "while waiting for the bootloader";
        stoppedInBootloader_ = true;
    } else if (Step == 3) {
        stoppedWhere_ = "during the device search";
    } else {
        stoppedWhere_ = "while getting the firmware";
    }
    form_->FormClose(nullptr);
}

std::string FlashConsole::StopLine() const {
    std::string where = stoppedWhere_;
    if (stoppedInTransfer_) {
        where = "during the transfer, before block " + std::to_string(BlockNumber) + " of " +
                std::to_string(ImageSize / 128);
    }
    const char* name = stopSignal_ == SIGINT ? "SIGINT" : stopSignal_ == SIGTERM ? "SIGTERM" : "a signal";
    std::string line = std::string("stopped by ") + name + " " + where;
    if (stoppedInBootloader_) line += "; the device stays in its bootloader";
    return line;
}

std::string FlashConsole::Detail() const {
    if (Step != 2) return {};  // the hint and the loader's lines are about getting the firmware
    if (!firstLoaderError_.empty()) return firstLoaderError_;
    return failureHint;
}

bool FlashConsole::AskIgnoreError(const QString& text) {
    // The first paragraph is the error itself; the rest is the window's OK/Cancel advice.
    Fail(OneLine(text.section("\r\n\r\n", 0, 0)));
    return true;
}

void FlashConsole::Fail(const std::string& reason, const std::string& detail) {
    // A stop request ends the run with its own line; what the stop broke is no failure.
    if (failed_ || stopped_ || (stopPending && stopPending())) return;
    failed_ = true;
    if (progressLineOpen_) std::printf("\n");
    std::fflush(stdout);
    std::fprintf(stderr, "quenmar-flash: %s\n", reason.c_str());
    if (!detail.empty()) std::fprintf(stderr, "quenmar-flash: %s\n", detail.c_str());
    toolkit::Terminate();
}
