// Step 2: getting the firmware (download or local file), loading it, and the working folder.
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/unit_maj.h"
#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "firmware/firmware_loader.h"
#include "net/http_client.h"
#include "platform/working_folder.h"

namespace {

constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
constexpr const char* kBadDownload = "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
constexpr const char* kBadLocalFile = "Error detect in update file. \r\nSorry, we can't continue.";

constexpr const char* kFirmwareFileName = "quenmar.pex";  // the downloaded file, in WorkDir

static_assert(THttpClient::kMaxDocumentSize == TextLineReader::kMaxFileBytes,
              "a downloaded file must be one the loader reads");

// Only a successful answer carries the firmware; an error page or a redirection is no file.
bool IsSuccessStatus(int code) {
    return code >= 200 && code < 300;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

}  // namespace

namespace update = quenmar::update;

// Removes the working folders as far as they are empty; failures are of no interest here.
void TForm_Base::RemoveWorkFolders() {
    RemoveDir(Run.WorkDir);
    if (Run.DataDirCreated) RemoveDir(ProfileFolder() + kDataFolderName);
}

// The working folder for this run's file work alone; waits for another run to finish its own.
// The lock may have to create the folders again, which the run state then reflects.
WorkFolderLock TForm_Base::HoldWorkFolder() {
    WorkFolder folder{Run.WorkDir, Run.DataDirCreated};
    WorkFolderLock lock(folder);
    Run.WorkDir = folder.workDir;
    Run.DataDirCreated = folder.dataDirCreated;
    return lock;
}

void TForm_Base::RemoveLeftovers(bool downloaded) {
    if (Run.WorkDir.empty()) return;
    if (downloaded) RemoveCreatedFile(Run.WorkDir + kFirmwareFileName);
    RemoveCreatedFile(Run.WorkDir + kDataBinName);
    RemoveWorkFolders();
}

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

void TForm_Base::Diagnose(const std::string& text) {
    diagnostics_.push_back(text);
    AddLog("> " + text);
}

bool TForm_Base::LoadFirmwareFile() {
    std::vector<std::string> checks;  // after "> Loading file", a failed load logs its checks
    FirmwareLoadIo io;
    io.log = [this, &checks, first = true](const std::string& line) mutable {
        if (!first) checks.push_back(line.substr(line.rfind("> ", 0) == 0 ? 2 : 0));
        first = false;
        AddLog(line);
    };
    io.showImage = [this](const std::string& path) { HexView_Bin->LoadFromFile(QString::fromStdString(path)); };
    FirmwareLoadReport report;
    if (!::LoadFirmwareFile(Run.FirmwareFileName, Run.WorkDir, *Cipher, Run.Image.data(),
                            Run.ImageSize, io, &report)) {
        diagnostics_.insert(diagnostics_.end(), checks.begin(), checks.end());
        const std::string hint = FirstLineFailureHint(report);
        if (!hint.empty()) Diagnose(hint);
        return false;
    }
    // A cut file or one meant for more than 64 KiB passes every record check; it is refused
    // like a bad file all the same.
    const std::string cause = UnsafeImageCause(report, Run.ImageSize);
    if (!cause.empty()) {
        Diagnose(cause);
        return false;
    }
    return true;
}

void TForm_Base::Button_DownloadClick(QObject*) {
    const std::string url = FirmwareUrl(config_.serverHost);
    diagnostics_.clear();
    httpClient_ = std::make_unique<THttpClient>();
    if (!httpClient_->HTTPMethod("GET", url)) {
        Diagnose("Download error: " + httpClient_->ErrorMessage() + " (" + url + ")");
        httpClient_.reset();
        Fail(update::Stage::Download, kNetworkFailure, JoinLines(diagnostics_));
        toolkit::ShowMessage(kNetworkFailure);
        Button_LoadFile->show();
        Button_Download->show();
        Label_Comment2->SetCaption("Load or download file");
        Label_Message1->SetCaption("  ");
        return;
    }
    if (!IsSuccessStatus(httpClient_->ResultCode())) {
        Diagnose("Download error: " + httpClient_->StatusText() + " (" + url + ")");
        httpClient_.reset();
        Fail(update::Stage::Download, kBadDownload, JoinLines(diagnostics_));
        toolkit::ShowMessage(kBadDownload);
        RemoveWorkFolders();
        toolkit::Terminate();
        return;
    }
    WorkFolderLock lock = HoldWorkFolder();
    Run.FirmwareFileName = Run.WorkDir + kFirmwareFileName;
    httpClient_->SaveDocumentToFile(Run.FirmwareFileName);
    httpClient_.reset();

    const bool loaded = LoadFirmwareFile();
    RemoveFile(Run.FirmwareFileName);
    lock.Release();  // deletes the lock file, so the folders below can go
    RemoveWorkFolders();
    if (!loaded) {
        RefuseFirmware(kBadDownload);
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    Edit_Filename->setText(QString::fromStdString(Run.FirmwareFileName));
    FirmwareReady();
}

void TForm_Base::Button_LoadFileClick(QObject*) {
    OpenDialog->Execute();
    Run.FirmwareFileName = OpenDialog->FileName.toStdString();
    if (Run.FirmwareFileName.empty()) return;
    diagnostics_.clear();
    WorkFolderLock lock = HoldWorkFolder();
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    const bool loaded = LoadFirmwareFile();
    lock.Release();
    if (!loaded) {
        RefuseFirmware(kBadLocalFile);
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    FirmwareReady();
}

void TForm_Base::StartFromLocalFile() {
    Run.Step = 2;
    Button_LoadFileClick(nullptr);
}

void TForm_Base::RefuseFirmware(const char* message) {
    Fail(update::Stage::FirmwareFile, message, JoinLines(diagnostics_));
    toolkit::ShowMessage(message);
    toolkit::Terminate();
}

void TForm_Base::FirmwareReady() {
    Publish(update::FirmwareReady{Run.ImageSize, Run.FirmwareFileName});
    Run.Step = 3;
    RunStep();
}
