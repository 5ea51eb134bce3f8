// Step 2: getting the firmware (download or local file), loading it, and the working folder.
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "net/http_client.h"
#include "app/unit_maj.h"
#include "platform/working_folder.h"
#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "firmware/firmware_loader.h"

namespace {

constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
constexpr const char* kBadDownload = "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
constexpr const char* kBadLocalFile = "Error detect in update file. \r\nSorry, we can't continue.";

// Removes the working folders as far as they are empty; failures are of no interest here.
void RemoveWorkFolders(const TUpdateRun& run) {
    RemoveDir(run.WorkDir);
    if (run.DataDirCreated) RemoveDir(ProfileFolder() + kDataFolderName);
}

}  // namespace

void TForm_Base::KeyCipher() { Cipher->InitFromPassphrase(config_.passphrase, TSha256Hash::Class()); }

void TForm_Base::SetUpWorkingFolder() {
    WorkFolder folder;
    try {
        SetUpWorkFolder(folder);
    } catch (...) {
        Run.WorkDir = folder.workDir;  // the first path, without a separator at its end
        Run.DataDirCreated = folder.dataDirCreated;
        throw;
    }
    Run.WorkDir = folder.workDir;
    Run.DataDirCreated = folder.dataDirCreated;
}

bool TForm_Base::LoadFirmwareFile() {
    FirmwareLoadIo io;
    io.log = [this](const std::string& line) { AddLog(line); };
    io.showImage = [this](const std::string& path) { HexView_Bin->LoadFromFile(QString::fromStdString(path)); };
    return ::LoadFirmwareFile(Run.FirmwareFileName, Run.WorkDir, *Cipher, Run.Image.data(), Run.ImageSize, io);
}

void TForm_Base::Button_DownloadClick(QObject*) {
    httpClient_ = std::make_unique<THttpClient>();
    if (!httpClient_->HTTPMethod("GET", FirmwareUrl(config_.serverHost))) {
        httpClient_.reset();
        toolkit::ShowMessage(kNetworkFailure);
        Button_LoadFile->show();
        Button_Download->show();
        Label_Comment2->SetCaption("Load or download file");
        Label_Message1->SetCaption("  ");
        return;
    }
    Run.FirmwareFileName = Run.WorkDir + "quenmar.pex";
    httpClient_->SaveDocumentToFile(Run.FirmwareFileName);
    httpClient_.reset();

    // A file without any data would "update" the device with nothing: refuse it like a bad file.
    if (!LoadFirmwareFile() || Run.ImageSize == 0) {
        toolkit::ShowMessage(kBadDownload);
        RemoveFile(Run.FirmwareFileName);
        RemoveWorkFolders(Run);
        toolkit::Terminate();
        return;
    }
    RemoveFile(Run.FirmwareFileName);
    RemoveWorkFolders(Run);
    Label_Message1->SetCaption("Data ready to update");
    Edit_Filename->setText(QString::fromStdString(Run.FirmwareFileName));
    Run.Step = 3;
    RunStep();
}

void TForm_Base::Button_LoadFileClick(QObject*) {
    OpenDialog->Execute();
    Run.FirmwareFileName = OpenDialog->FileName.toStdString();
    if (Run.FirmwareFileName.empty()) return;
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    if (!LoadFirmwareFile() || Run.ImageSize == 0) {
        toolkit::ShowMessage(kBadLocalFile);
        toolkit::Terminate();
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    Run.Step = 3;
    RunStep();
}
