// Step 2: the firmware, downloaded or chosen by the person, as the engine gets it.
#include <QLineEdit>
#include <QPushButton>

#include "app/outcome_texts.h"
#include "app/unit_maj.h"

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

void TForm_Base::ShowOutcomeBox(const update::RunResult& result) {
    // The transfer's caption before its box, as the run ends.
    if (const char* caption = OutcomeCaption(result)) Label_Message->SetCaption(caption);
    if (const std::optional<TOutcomeBox> box = OutcomeBox(result))
        toolkit::ShowMessage(ModalUi(), box->text, box->details);
}
