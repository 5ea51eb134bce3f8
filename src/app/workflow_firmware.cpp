// Step 2: getting the firmware (download or local file), loading it, and the working folder.
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "app/http_client.h"
#include "app/unit_maj.h"
#include "app/working_folder.h"
#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "firmware/firmware_loader.h"

namespace {

constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
constexpr const char* kBadDownload = "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
constexpr const char* kBadLocalFile = "Error detect in update file. \r\nSorry, we can't continue.";

static_assert(THttpClient::kMaxDocumentSize == TextLineReader::kMaxFileBytes,
              "a downloaded file must be one the loader reads");

// Removes the working folders as far as they are empty; failures are of no interest here.
void RemoveWorkFolders() {
    RemoveDir(WorkDir);
    if (DataDirCreated) RemoveDir(ProfileFolder() + "QuenmarData");
}

// The working folder for this run's file work alone; waits for another run to finish its own.
// The lock may have to create the folders again, which the globals then reflect.
WorkFolderLock HoldWorkFolder() {
    WorkFolder folder{WorkDir, DataDirCreated};
    WorkFolderLock lock(folder);
    WorkDir = folder.workDir;
    DataDirCreated = folder.dataDirCreated;
    return lock;
}

// Only a successful answer carries the firmware; an error page or a redirection is no file.
bool IsSuccessStatus(int code) {
    return code >= 200 && code < 300;
}

}  // namespace

void TForm_Base::KeyCipher() { Cipher->InitFromPassphrase(config_.passphrase, TSha256Hash::Class()); }

void TForm_Base::SetUpWorkingFolder() {
    WorkFolder folder;
    try {
        SetUpWorkFolder(folder);
    } catch (...) {
        WorkDir = folder.workDir;  // the first path, without a separator at its end
        DataDirCreated = folder.dataDirCreated;
        throw;
    }
    WorkDir = folder.workDir;
    DataDirCreated = folder.dataDirCreated;
}

bool TForm_Base::LoadFirmwareFile() {
    FirmwareLoadIo io;
    io.log = [this](const std::string& line) { AddLog(line); };
    io.showImage = [this](const std::string& path) { HexView_Bin->LoadFromFile(QString::fromStdString(path)); };
    FirmwareLoadReport report;
    if (!::LoadFirmwareFile(FirmwareFileName, WorkDir, *Cipher, Image.data(), ImageSize, io,
                            &report)) {
        const std::string hint = FirstLineFailureHint(report);
        if (!hint.empty()) AddLog("> " + hint);
        return false;
    }
    // A cut file or one meant for more than 64 KiB passes every record check; it is refused
    // like a bad file all the same.
    const std::string cause = UnsafeImageCause(report, ImageSize);
    if (!cause.empty()) {
        AddLog("> " + cause);
        return false;
    }
    return true;
}

void TForm_Base::Button_DownloadClick(QObject*) {
    const std::string url = FirmwareUrl(config_.serverHost);
    httpClient_ = std::make_unique<THttpClient>();
    if (!httpClient_->HTTPMethod("GET", url)) {
        AddLog("> Download error: " + httpClient_->ErrorMessage() + " (" + url + ")");
        httpClient_.reset();
        toolkit::ShowMessage(kNetworkFailure);
        Button_LoadFile->show();
        Button_Download->show();
        Label_Comment2->SetCaption("Load or download file");
        Label_Message1->SetCaption("  ");
        return;
    }
    if (!IsSuccessStatus(httpClient_->ResultCode())) {
        AddLog("> Download error: " + httpClient_->StatusText() + " (" + url + ")");
        httpClient_.reset();
        toolkit::ShowMessage(kBadDownload);
        RemoveWorkFolders();
        toolkit::Terminate();
        return;
    }
    WorkFolderLock lock = HoldWorkFolder();
    FirmwareFileName = WorkDir + "quenmar.pex";
    httpClient_->SaveDocumentToFile(FirmwareFileName);
    httpClient_.reset();

    const bool loaded = LoadFirmwareFile();
    RemoveFile(FirmwareFileName);
    lock.Release();  // deletes the lock file, so the folders below can go
    RemoveWorkFolders();
    if (!loaded) {
        toolkit::ShowMessage(kBadDownload);
        toolkit::Terminate();
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    Edit_Filename->setText(QString::fromStdString(FirmwareFileName));
    Step = 3;
    RunStep();
}

void TForm_Base::Button_LoadFileClick(QObject*) {
    OpenDialog->Execute();
    FirmwareFileName = OpenDialog->FileName.toStdString();
    if (FirmwareFileName.empty()) return;
    WorkFolderLock lock = HoldWorkFolder();
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    const bool loaded = LoadFirmwareFile();
    lock.Release();
    if (!loaded) {
        toolkit::ShowMessage(kBadLocalFile);
        toolkit::Terminate();
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    Step = 3;
    RunStep();
}
