// Step 2: getting the firmware (download or local file), loading it, and the working folder.
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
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

constexpr const char* kFirmwareFileName = "quenmar.pex";  // the downloaded file, in WorkDir

}  // namespace

namespace update = quenmar::update;

// Removes the working folders as far as they are empty; failures are of no interest here.
void TForm_Base::RemoveWorkFolders() {
    RemoveDir(Run.WorkDir);
    if (Run.DataDirCreated) RemoveDir(ProfileFolder() + kDataFolderName);
}

void TForm_Base::RemoveLeftovers(bool downloaded) {
    if (Run.WorkDir.empty()) return;
    if (downloaded) std::remove((Run.WorkDir + kFirmwareFileName).c_str());
    std::remove((Run.WorkDir + kDataBinName).c_str());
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

bool TForm_Base::LoadFirmwareFile() {
    loadError_.clear();
    FirmwareLoadIo io;
    io.log = [this, first = true](const std::string& line) mutable {
        // After "> Loading file", a load that fails logs only its failed checks.
        if (!first && loadError_.empty()) loadError_ = line.substr(line.rfind("> ", 0) == 0 ? 2 : 0);
        first = false;
        AddLog(line);
    };
    io.showImage = [this](const std::string& path) { HexView_Bin->LoadFromFile(QString::fromStdString(path)); };
    return ::LoadFirmwareFile(Run.FirmwareFileName, Run.WorkDir, *Cipher, Run.Image.data(), Run.ImageSize, io);
}

void TForm_Base::Button_DownloadClick(QObject*) {
    httpClient_ = std::make_unique<THttpClient>();
    if (!httpClient_->HTTPMethod("GET", FirmwareUrl(config_.serverHost))) {
        const std::string cause = httpClient_->ErrorMessage();
        httpClient_.reset();
        Fail(update::Stage::Download, kNetworkFailure, cause);
        toolkit::ShowMessage(kNetworkFailure);
        Button_LoadFile->show();
        Button_Download->show();
        Label_Comment2->SetCaption("Load or download file");
        Label_Message1->SetCaption("  ");
        return;
    }
    Run.FirmwareFileName = Run.WorkDir + kFirmwareFileName;
    httpClient_->SaveDocumentToFile(Run.FirmwareFileName);
    httpClient_.reset();

    const bool loaded = LoadFirmware(kBadDownload);
    RemoveFile(Run.FirmwareFileName);
    RemoveWorkFolders();
    if (!loaded) {
        toolkit::Terminate();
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
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    if (!LoadFirmware(kBadLocalFile)) {
        toolkit::Terminate();
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    FirmwareReady();
}

void TForm_Base::StartFromLocalFile() {
    Run.Step = 2;
    Button_LoadFileClick(nullptr);
}

bool TForm_Base::LoadFirmware(const char* badFileMessage) {
    const bool loaded = LoadFirmwareFile();
    // A file without any data would "update" the device with nothing: refuse it like a bad file.
    if (loaded && Run.ImageSize != 0) return true;
    Fail(update::Stage::FirmwareFile, badFileMessage, loaded ? std::string() : loadError_);
    toolkit::ShowMessage(badFileMessage);
    return false;
}

void TForm_Base::FirmwareReady() {
    Publish(update::FirmwareReady{Run.ImageSize, Run.FirmwareFileName});
    Run.Step = 3;
    RunStep();
}
