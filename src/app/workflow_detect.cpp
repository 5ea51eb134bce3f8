// Step 3: the engine's search for the device as the window shows it, and the port chosen by hand
// once the search gave up.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QStringList>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/unit_maj.h"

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

void TForm_Base::FillPortList(const std::vector<std::string>& names) {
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

void TForm_Base::Timer_ConnexionTimer(QObject*, int index, int count) {
    ColorProgress_Connexion->SetMaxValue(count);
    ColorProgress_Connexion->SetProgress(index);
}

void TForm_Base::FallBackToManualMode(const update::SearchGaveUp& gaveUp) {
    ColorProgress_Connexion->hide();
    ComboBox_SerialPorts->show();
    Button_Connect->show();
    FillPortList(gaveUp.ports);
    ShowPortOutcomes(gaveUp.tried);
}

void TForm_Base::OfferPorts(const std::vector<std::string>&) {
    // The drop-down and Connect are out since the search gave up; a failed open keeps them.
    portsOffered_ = true;
    ComboBox_SerialPorts->show();
    Button_Connect->show();
}

void TForm_Base::Button_ConnectClick(QObject*) {
    if (!AwaitingPort()) return;
    portsOffered_ = false;
    AppendToMemo("Connect: " + ChosenPort());
    choices_.UsePort(ChosenPort());
}

void TForm_Base::SerialPortPacket(QObject*, bool found) {
    if (found) {
        ColorProgress_Connexion->hide();
        Label_Comment3->SetCaption("Device connected !");
    } else {
        Label_Message->SetCaption("Updating in progress...");
    }
}
