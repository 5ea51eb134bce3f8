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
    AppendToMemo("Download asked again");
    localFile_ = false;
    firmwareOffered_ = false;
    choices_.DownloadAgain();
}

void TForm_Base::Button_LoadFileClick(QObject*) {
    if (!AwaitingFirmwareChoice()) return;
    OpenDialog->Execute();
    // A cancel leaves the dialog's name empty and changes nothing else; the file the engine
    // loads is the one handed to it below.
    const std::string path = OpenDialog->FileName.toStdString();
    if (path.empty()) return;
    AppendToMemo("Local file chosen: " + path);
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    localFile_ = true;
    firmwareOffered_ = false;
    choices_.UseFile(path);
}

void TForm_Base::FirmwareReady(const update::FirmwareReady& ready) {
    if (ready.image) {
        HexView_Bin->SetData(
            QByteArray(reinterpret_cast<const char*>(ready.image->data()),
                       static_cast<qsizetype>(ready.image->size())));
    }
    Label_Message1->SetCaption("Data ready to update");
    if (!localFile_) Edit_Filename->setText(QString::fromStdString(ready.fileName));
}

std::string TForm_Base::WithLog(const std::string& details) const {
    // The box that ends the program carries the log page behind "Show Details...": once it is
    // dismissed the window is gone.
    const std::string log = Memo->toPlainText().toStdString();
    return details + (details.empty() ? "" : "\n\n") + "Log:\n" + log;
}

void TForm_Base::ShowOutcomeBox(const update::RunResult& result) {
    Label_Received->hide();  // the download is over, whatever came of it
    // The transfer's caption before its box, as the run ends.
    if (const char* caption = OutcomeCaption(result)) Label_Message->SetCaption(caption);
    const std::optional<TOutcomeBox> box = OutcomeBox(result);
    if (!box) return;
    if (!EndsProgram(result)) {  // a failed download: the person chooses again
        toolkit::ShowMessage(ModalUi(), box->text, box->details);
        return;
    }
    // The run's end: its outcome goes on the log page, and the box carries the page.
    for (const std::string& line : OutcomeLogLines(result)) AppendToMemo(line);
    outcomeLogged_ = true;
    toolkit::ShowMessage(ModalUi(), box->text, WithLog(box->details));
}
