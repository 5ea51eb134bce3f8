// Step 3: the serial port, port discovery and the search for the device.
#include <QComboBox>
#include <QPushButton>
#include <QStringList>

#include "app/unit_maj.h"
#include "serial/port_discovery.h"
#include "serial/serial_port.h"

#include "boot/boot.h"

namespace {

const std::string kProbe(quenmar::boot::kProbe);  // asks the device for its "#" reply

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
    // Detection framing: the reply is "#" + content + "%".
    SerialPort->SetStartString("#");
    SerialPort->SetStopString("%");
}

void TForm_Base::FillPortList() {
    const std::vector<std::string> names = SplitPortNames(GetSerialPortNames());
    PortNameLength = kPortNameLength;
    QStringList items;
    for (const auto& n : names) items << QString::fromStdString(n);
    const QSignalBlocker quiet(ComboBox_SerialPorts);  // refilling is no change by the user
    ComboBox_SerialPorts->clear();
    ComboBox_SerialPorts->addItems(items);
}

void TForm_Base::ScanSerialPorts() {
    FillPortList();
    PortCount = 0;
    PortIndex = 0;
    std::vector<std::string> names;
    for (int i = 0; i < ComboBox_SerialPorts->count(); ++i)
        names.push_back(ComboBox_SerialPorts->itemText(i).toStdString());
    std::vector<std::string> usable;
    {
        // A "#" that arrives while a probe closes its port is no answer to a search.
        const ClosingGuard closing(portClosing_);
        usable = ProbeUsablePorts(*SerialPort, names, kPortListSlots);
    }
    for (std::size_t k = 0; k < usable.size(); ++k) PortList[k + 1] = usable[k];
    PortCount = static_cast<std::int32_t>(usable.size());
    ColorProgress_Connexion->SetMaxValue(PortCount);
    ColorProgress_Connexion->SetProgress(0);
}

void TForm_Base::Button_ConnectClick(QObject*) {
    if (ManualMode) {
        try {
            SerialPort->SetDevice(ComboBox_SerialPorts->currentText().toStdString());
            SerialPort->OpenPort();
            Label_Comment3->SetCaption("Port opened");
            SerialPort->SendText(kProbe);
            Step = 4;
            RunStep();
        } catch (...) {
            Label_Comment3->SetCaption("Open port error!");
        }
        return;
    }
    ColorProgress_Connexion->show();
    PortIndex = 1;
    Timer_Connexion->SetEnabled(true);
}

void TForm_Base::Timer_ConnexionTimer(QObject*) {
    if (transferRunning_) return;  // the port under a transfer is neither closed nor probed
    if (PortIndex > 1) {
        const ClosingGuard closing(portClosing_);
        try {
            SerialPort->ClosePort();
        } catch (...) {
        }
    }
    ColorProgress_Connexion->SetProgress(PortIndex);
    if (PortIndex > PortCount) {
        Timer_Connexion->SetEnabled(false);
        ScanSerialPorts();
        ++ScanPasses;
        if (ScanPasses >= 3) {
            ColorProgress_Connexion->hide();
            ComboBox_SerialPorts->show();
            ManualMode = true;
            Button_Connect->show();
        } else {
            Timer_Connexion->SetEnabled(true);
        }
    } else {
        try {
            SerialPort->SetDevice(PortList[PortIndex]);
            SerialPort->OpenPort();
            if (SerialPort->CtsOn()) {
                try {
                    SerialPort->SendText(kProbe);
                } catch (...) {
                }
            }
        } catch (...) {
        }
    }
    ++PortIndex;
}

void TForm_Base::SerialPortPacket(QObject*) {
    const PacketScope scope(packetDepth_);
    const std::string text = SerialPort->ReadLastPacket();
    if (text.empty()) return;
    if (text == "#" && !portClosing_) {
        Timer_Connexion->SetEnabled(false);
        ColorProgress_Connexion->hide();
        Label_Comment3->SetCaption("Device connected !");
        Step = 4;
        RunStep();
    }
    if (text[0] != 'C') return;
    // Only the bootloader that was just asked for may start the transfer: a "C" from a device
    // that was never sent the entry, or once the wait is over, starts nothing.
    if (Timer_Boot->Enabled() && !transferRunning_) {
        BootloaderRequest();
    } else {
        AddLog("Ignored a request for data (\"C\") outside the wait for the bootloader");
    }
}

std::string TForm_Base::SerialPortDevice() const { return SerialPort->Device(); }
