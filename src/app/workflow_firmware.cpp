// Step 2: getting the firmware (download or local file), loading it, and the working folder.
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "app/unit_maj.h"
#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "engine/firmware_fetch.h"
#include "firmware/firmware_loader.h"
#include "platform/working_folder.h"

namespace update = quenmar::update;
namespace engine = quenmar::engine;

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
    if (downloaded) RemoveCreatedFile(Run.WorkDir + engine::kFirmwareFileName);
    RemoveCreatedFile(Run.WorkDir + kDataBinName);
    RemoveWorkFolders();
}

void TForm_Base::KeyCipher() {
    Cipher->InitFromPassphrase(config_.passphrase, TSha256Hash::Class());
}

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

engine::FirmwareFetch TForm_Base::Fetch() {
    engine::FirmwareFetch fetch;
    fetch.passphrase = config_.passphrase;
    fetch.workDir = Run.WorkDir;
    fetch.log = [this](const std::string& line) { AddLog(line); };
    fetch.showImage = [this](const std::string& path) {
        HexView_Bin->LoadFromFile(QString::fromStdString(path));
    };
    return fetch;
}

bool TForm_Base::LoadFirmwareFile(const char* refusal, std::string& detail) {
    // The same checks as every other run: the file's origin first, then the loader's.
    engine::FirmwareResult result;
    const bool loaded = engine::LoadCheckedFirmware(Run.FirmwareFileName, Fetch(), Run.Image.data(),
                                                    Run.ImageSize, refusal, result);
    // The window's own key goes as the loader's does once a file has been read with it.
    if (loaded) Cipher->Wipe();
    detail = result.detail;
    return loaded;
}

void TForm_Base::Button_DownloadClick(QObject*) {
    engine::FirmwareSource source;
    source.serverHost = config_.serverHost;
    source.publicKey = config_.publicKey;
    source.caFile = config_.caFile;
    engine::FirmwareFetch fetch = Fetch();
    engine::FirmwareResult result;
    std::optional<WorkFolderLock> lock;
    // The request needs no lock; the file it writes and its load do.
    const bool fetched = engine::DownloadFirmware(
        source, fetch,
        [&] {
            lock.emplace(HoldWorkFolder());
            Run.FirmwareFileName = Run.WorkDir + engine::kFirmwareFileName;
            return Run.FirmwareFileName;
        },
        result);
    if (!fetched && result.retryable) {
        Fail(update::Stage::Download, result.reason, result.detail);
        toolkit::ShowMessage(result.reason, result.detail);
        Button_LoadFile->show();
        Button_Download->show();
        Label_Comment2->SetCaption("Load or download file");
        Label_Message1->SetCaption("  ");
        return;
    }
    if (!fetched) {
        Fail(update::Stage::Download, result.reason, result.detail);
        toolkit::ShowMessage(result.reason, result.detail);
        RemoveWorkFolders();
        toolkit::Terminate();
        return;
    }
    std::string detail;
    const bool loaded = LoadFirmwareFile(engine::kBadDownload, detail);
    RemoveFile(Run.FirmwareFileName);
    lock.reset();  // deletes the lock file, so the folders below can go
    RemoveWorkFolders();
    if (!loaded) {
        RefuseFirmware(engine::kBadDownload, detail);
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
    WorkFolderLock lock = HoldWorkFolder();
    HexView_Bin->Clear();
    TextView_Hex->Clear();
    // With a public key the file's bytes are checked against FILE.minisig and a private copy
    // of exactly those bytes is loaded.
    engine::FirmwareSource source;
    source.localFile = Run.FirmwareFileName;
    source.publicKey = config_.publicKey;
    engine::FirmwareResult result;
    const bool loaded = engine::LoadLocalFirmware(source, Fetch(), Run.Image.data(), Run.ImageSize,
                                                  result);
    if (loaded) Cipher->Wipe();
    lock.Release();
    if (!loaded) {
        RefuseFirmware(engine::kBadLocalFile, result.detail);
        return;
    }
    Label_Message1->SetCaption("Data ready to update");
    FirmwareReady();
}

void TForm_Base::StartFromLocalFile() {
    Run.Step = 2;
    Button_LoadFileClick(nullptr);
}

void TForm_Base::RefuseFirmware(const char* message, const std::string& detail) {
    Fail(update::Stage::FirmwareFile, message, detail);
    toolkit::ShowMessage(message, detail);
    toolkit::Terminate();
}

void TForm_Base::FirmwareReady() {
    Publish(update::FirmwareReady{Run.ImageSize, Run.FirmwareFileName});
    Run.Step = 3;
    RunStep();
}
