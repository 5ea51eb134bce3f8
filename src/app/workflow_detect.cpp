// Step 3: the serial port, port discovery and the search for the device.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QStringList>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/unit_maj.h"
#include "boot/boot.h"
#include "serial/open_error.h"
#include "serial/port_discovery.h"
#include "serial/serial_port.h"

using namespace quenmar::boot;
namespace update = quenmar::update;

namespace {

// The list of the port drop-down shows each port with what became of it in the search; the
// item's own text stays the port's name, which the edit field shows and Connect opens.
class PortListDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QString outcome = index.data(TForm_Base::kPortOutcomeRole).toString();
        if (!outcome.isEmpty()) option->text += QStringLiteral(" \u2014 ") + outcome;
    }
};

}  // namespace

void TForm_Base::CreateSerialPort() {
    SerialPort = new TSerialPort(this);
    SerialPort->SetBaudRate(br115200);
    SerialPort->SetDataBits(db8bits);
    SerialPort->SetParity(pNone);
    SerialPort->SetFlowControl(fcNone);
    SerialPort->SetStopBits(sbOne);
    SerialPort->SetPacketSize(0);
    SerialPort->SetDevice("COM2");
    SerialPort->OnPacket = [this](QObject* sender) { SerialPortPacket(sender); };
    // Detection framing: the reply is start + content + stop.
    SerialPort->SetStartString(std::string(kProbeReplyStart));
    SerialPort->SetStopString(std::string(kProbeReplyStop));
}

void TForm_Base::FillPortList() {
    const std::vector<std::string> names = SplitPortNames(GetSerialPortNames());
    Run.PortNameLength = kPortNameLength;
    const QSignalBlocker quiet(ComboBox_SerialPorts);  // refilling is no change by the user
    ComboBox_SerialPorts->clear();
    // A name need not be UTF-8: the item keeps the exact bytes that open the port.
    for (const auto& n : names)
        ComboBox_SerialPorts->addItem(QString::fromStdString(n),
                                      QByteArray(n.data(), static_cast<qsizetype>(n.size())));
}

std::string TForm_Base::ChosenPort() const {
    const int i = ComboBox_SerialPorts->currentIndex();
    if (i >= 0 && ComboBox_SerialPorts->currentText() == ComboBox_SerialPorts->itemText(i)) {
        const QByteArray bytes = ComboBox_SerialPorts->itemData(i).toByteArray();
        if (!bytes.isEmpty()) return bytes.toStdString();
    }
    return ComboBox_SerialPorts->currentText().toStdString();
}

void TForm_Base::ShowPortOutcomes(const std::vector<update::PortTried>& tried) {
    QAbstractItemView* list = ComboBox_SerialPorts->view();
    if (!dynamic_cast<PortListDelegate*>(list->itemDelegate()))
        list->setItemDelegate(new PortListDelegate(list));
    const QSignalBlocker quiet(ComboBox_SerialPorts);
    const QFontMetrics metrics(list->font());
    int widest = 0;
    for (int i = 0; i < ComboBox_SerialPorts->count(); ++i) {
        const std::string port = ComboBox_SerialPorts->itemData(i).toByteArray().toStdString();
        const auto known = std::find_if(tried.begin(), tried.end(),
                                        [&](const update::PortTried& t) { return t.port == port; });
        const QString outcome = known != tried.end()
                                    ? QString::fromStdString(update::DescribePortOutcome(*known))
                                    : QString("not tried");
        ComboBox_SerialPorts->setItemData(i, outcome, kPortOutcomeRole);
        ComboBox_SerialPorts->setItemData(i, outcome, Qt::ToolTipRole);
        widest = std::max(widest, metrics.horizontalAdvance(ComboBox_SerialPorts->itemText(i) +
                                                            QStringLiteral(" \u2014 ") + outcome));
    }
    // The drop-down keeps its designed size; its list opens as wide as its longest line.
    const int frame = 2 * list->frameWidth() + 24;  // item margins and a scroll bar
    list->setMinimumWidth(std::max(ComboBox_SerialPorts->width(), widest + frame));
}

void TForm_Base::ScanSerialPorts() {
    FillPortList();
    Run.PortCount = 0;
    Run.PortIndex = 0;
    std::vector<std::string> names;
    for (int i = 0; i < ComboBox_SerialPorts->count(); ++i)
        names.push_back(ComboBox_SerialPorts->itemData(i).toByteArray().toStdString());
    std::vector<std::string> usable;
    std::vector<TPortRefusal> refused;
    {
        // A "#" that arrives while a probe closes its port is no answer to a search.
        const ClosingGuard closing(portClosing_);
        usable = ProbeUsablePorts(*SerialPort, names, kMaxUsablePorts, &refused);
    }
    // A port the scan cannot open gets no tick of its own: its refusal is its try in this pass.
    const int pass = Run.ScanPasses + 1;
    for (const TPortRefusal& r : refused) {
        const TOpenCause cause = r.Open.Failed() ? r.Open.Cause : TOpenCause::Other;
        RecordPort({r.Name, update::PortResult::OpenFailed, pass,
                    r.Open.Failed() ? DescribeOpenError(r.Open) : r.Message, cause});
    }
    // A failure of an earlier scan is stale once the port opens again.
    for (const std::string& name : usable) {
        std::erase_if(portOutcomes_, [&](const update::PortTried& t) {
            return t.port == name && t.result == update::PortResult::OpenFailed;
        });
    }
    for (std::size_t k = 0; k < usable.size(); ++k) Run.PortList[k + 1] = usable[k];
    Run.PortCount = static_cast<std::int32_t>(usable.size());
    ColorProgress_Connexion->SetMaxValue(Run.PortCount);
    ColorProgress_Connexion->SetProgress(0);
}

void TForm_Base::Button_ConnectClick(QObject*) {
    if (Run.ManualMode) {
        const std::string port = ChosenPort();
        try {
            SerialPort->SetDevice(port);
            SerialPort->OpenPort();
            Label_Comment3->SetCaption("Port opened");
            SerialPort->SendText(std::string(kProbe));
            Publish(update::PortTried{port, update::PortResult::Opened, 0, {}, TOpenCause::None});
            Run.Step = 4;
            RunStep();
        } catch (...) {
            Label_Comment3->SetCaption("Open port error!");
            const update::PortTried tried{port, update::PortResult::OpenFailed, 0,
                                          OpenFailureCause(std::current_exception()),
                                          OpenFailureKind()};
            AddLog(port + ": " + update::DescribePortOutcome(tried));
            Publish(tried);
            Fail(update::Stage::Connect, "could not open the serial port \"" + port + "\"",
                 tried.error);
        }
        return;
    }
    ColorProgress_Connexion->show();
    Run.PortIndex = 1;
    Timer_Connexion->SetEnabled(true);
}

void TForm_Base::Timer_ConnexionTimer(QObject*) {
    if (transferRunning_) return;  // the port under a transfer is neither closed nor probed
    if (Run.PortIndex > 1) {
        const ClosingGuard closing(portClosing_);
        try {
            SerialPort->ClosePort();
        } catch (...) {
        }
    }
    ColorProgress_Connexion->SetProgress(Run.PortIndex);
    if (Run.PortIndex > Run.PortCount) {
        Timer_Connexion->SetEnabled(false);
        ScanSerialPorts();
        ++Run.ScanPasses;
        if (Run.ScanPasses >= kDetectPasses) {
            FallBackToManualMode();
        } else {
            Timer_Connexion->SetEnabled(true);
        }
    } else {
        TryPort(Run.PortList[Run.PortIndex]);
    }
    ++Run.PortIndex;
}

void TForm_Base::TryPort(const std::string& port) {
    const int pass = Run.ScanPasses + 1;
    try {
        SerialPort->SetDevice(port);
        SerialPort->OpenPort();
        if (!SerialPort->CtsOn()) {
            RecordPort({port, update::PortResult::CtsOff, pass, {}, TOpenCause::None});
            return;
        }
        try {
            SerialPort->SendText(std::string(kProbe));
        } catch (...) {
        }
        RecordPort({port, update::PortResult::Probed, pass, {}, TOpenCause::None});
    } catch (...) {
        RecordPort({port, update::PortResult::OpenFailed, pass,
                    OpenFailureCause(std::current_exception()), OpenFailureKind()});
    }
}

void TForm_Base::RecordPort(const update::PortTried& tried) {
    const auto known =
        std::find_if(portOutcomes_.begin(), portOutcomes_.end(),
                     [&](const update::PortTried& t) { return t.port == tried.port; });
    if (known != portOutcomes_.end()) {
        *known = tried;
    } else {
        portOutcomes_.push_back(tried);
    }
    Publish(tried);
}

std::string TForm_Base::OpenFailureCause(const std::exception_ptr& error) const {
    const TOpenError open = SerialPort->OpenError();
    return open.Failed() ? DescribeOpenError(open) : toolkit::ErrorText(error);
}

TOpenCause TForm_Base::OpenFailureKind() const {
    const TOpenError open = SerialPort->OpenError();
    return open.Failed() ? open.Cause : TOpenCause::Other;
}

void TForm_Base::FallBackToManualMode() {
    ColorProgress_Connexion->hide();
    ComboBox_SerialPorts->show();
    Run.ManualMode = true;
    Button_Connect->show();

    std::vector<std::string> ports;
    for (int i = 0; i < ComboBox_SerialPorts->count(); ++i)
        ports.push_back(ComboBox_SerialPorts->itemData(i).toByteArray().toStdString());
    std::string listed;
    for (const std::string& p : ports) listed += (listed.empty() ? "" : ", ") + p;
    // Every port tried and what became of it, in the order of the list (then any that left it).
    std::vector<update::PortTried> tried = portOutcomes_;
    const auto place = [&ports](const update::PortTried& t) {
        return std::find(ports.begin(), ports.end(), t.port) - ports.begin();
    };
    std::stable_sort(tried.begin(), tried.end(),
                     [&](const auto& a, const auto& b) { return place(a) < place(b); });
    const bool anyOpened = std::any_of(tried.begin(), tried.end(), [](const auto& t) {
        return t.result != update::PortResult::OpenFailed;
    });
    const std::string reason = !tried.empty() && !anyOpened
                                   ? "no serial port could be opened (" + listed + ")"
                                   : "no device answered on the serial ports (" +
                                         (listed.empty() ? std::string("none found") : listed) +
                                         ")";
    AddLog(reason);
    for (const update::PortTried& t : tried) AddLog(t.port + ": " + update::DescribePortOutcome(t));
    ShowPortOutcomes(tried);
    Publish(update::SearchGaveUp{ports, tried});
    Fail(update::Stage::Search, reason);
}

void TForm_Base::UsePort(const std::string& port) {
    Run.ManualMode = true;
    const int listed = ComboBox_SerialPorts->findData(
        QByteArray(port.data(), static_cast<qsizetype>(port.size())));
    if (listed >= 0) {
        ComboBox_SerialPorts->setCurrentIndex(listed);
    } else {
        ComboBox_SerialPorts->setEditText(QString::fromStdString(port));
    }
}

void TForm_Base::SerialPortPacket(QObject*) {
    const PacketScope scope(packetDepth_);
    const std::string text = SerialPort->ReadLastPacket();
    if (text.empty()) return;
    if (text == kProbeReply && !portClosing_) {
        Timer_Connexion->SetEnabled(false);
        ColorProgress_Connexion->hide();
        Label_Comment3->SetCaption("Device connected !");
        Publish(update::DeviceFound{SerialPort->Device()});
        Run.Step = 4;
        RunStep();
    }
    if (static_cast<std::uint8_t>(text[0]) != kCrcRequest) return;
    // Only the bootloader that was asked for may start the transfer: a "C" from a device that
    // was never sent the entry starts nothing. A slow bootloader that asks after "Aborded!"
    // still gets the image from block 1.
    if (bootEntryWritten_ && !transferRunning_) {
        BootloaderRequest();
    } else {
        AddLog("Ignored a request for data (\"C\") outside the wait for the bootloader");
    }
}

std::string TForm_Base::SerialPortDevice() const {
    return SerialPort->Device();
}
