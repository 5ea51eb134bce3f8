// Step 2: the firmware, downloaded or chosen by the person, as the engine gets it.
#include <QLineEdit>
#include <QPushButton>

#include "app/unit_maj.h"
#include "boot/boot.h"
#include "engine/firmware_fetch.h"

namespace update = quenmar::update;

void TForm_Base::OfferFirmwareChoice() {
    firmwareOffered_ = true;
    Button_LoadFile->show();
    Button_Download->show();
    Label_Comment2->SetCaption("Load or download file");
    Label_Message1->SetCaption("  ");
}

void TForm_Base::Button_DownloadClick(QObject*) {
    if (!AwaitingFirmwareChoice()) return;
    localFile_ = false;
    firmwareOffered_ = false;
    choices_.DownloadAgain();
}

void TForm_Base::Button_LoadFileClick(QObject*) {
    if (!AwaitingFirmwareChoice()) return;
    OpenDialog->Execute();
    const std::string path = OpenDialog->FileName.toStdString();
    if (path.empty()) return;
    Run.FirmwareFileName = path;
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    localFile_ = true;
    firmwareOffered_ = false;
    choices_.UseFile(path);
}

void TForm_Base::FirmwareReady(const update::FirmwareReady& ready) {
    Run.ImageSize = ready.imageSize;
    Run.FirmwareFileName = ready.fileName;
    if (ready.image) {
        Run.Image = *ready.image;
        HexView_Bin->SetData(
            QByteArray(reinterpret_cast<const char*>(ready.image->data()),
                       static_cast<qsizetype>(ready.image->size())));
    }
    Label_Message1->SetCaption("Data ready to update");
    if (!localFile_) Edit_Filename->setText(QString::fromStdString(ready.fileName));
}

void TForm_Base::ShowOutcomeBox(const update::Outcome& outcome) {
    if (outcome.where != update::Stage::Transfer) {
        // The firmware could not be had: the network's failure, or a file refused.
        toolkit::ShowMessage(ModalUi(), outcome.reason, outcome.detail);
        return;
    }
    const std::string blocks = "Blocks sent: " + std::to_string(Run.BlockNumber - 1) + " of " +
                               std::to_string(quenmar::boot::BlockCount(Run.ImageSize));
    switch (outcome.kind) {
        case update::OutcomeKind::Completed:
            toolkit::ShowMessage(ModalUi(), outcome.reason, {});
            break;
        case update::OutcomeKind::SentUnconfirmed:
            toolkit::ShowMessage(ModalUi(), outcome.reason,
                                 "No block was acknowledged on " + Run.Port + ".");
            break;
        case update::OutcomeKind::Failed:
            toolkit::ShowMessage(ModalUi(), outcome.reason,
                                 outcome.detail + "\nPort: " + Run.Port + "\n" + blocks);
            break;
        case update::OutcomeKind::Stopped:
            break;
    }
}
