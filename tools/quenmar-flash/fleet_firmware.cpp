#include "fleet_firmware.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "crypto/line_cipher.h"
#include "firmware/firmware_loader.h"
#include "net/http_client.h"
#include "platform/file_io.h"

namespace {

constexpr const char* kCopyName = "quenmar.pex";

std::string TempRoot() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

FleetFirmware::~FleetFirmware() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool FleetFirmware::Check(const std::string& path, const std::string& passphrase,
                          std::vector<std::string>& detail) {
    std::vector<std::uint8_t> image(kImageCapacity, 0);
    Rc4LineCipher cipher(passphrase);
    FirmwareLoadIo io;
    io.log = [&detail, first = true](const std::string& line) mutable {
        if (!first) detail.push_back(line.substr(line.rfind("> ", 0) == 0 ? 2 : 0));
        first = false;
    };
    FirmwareLoadReport report;
    std::int64_t size = 0;
    try {
        if (!LoadFirmwareFile(path, folder_, cipher, image.data(), size, io, &report)) {
            const std::string hint = FirstLineFailureHint(report);
            if (!hint.empty()) detail.push_back(hint);
            return false;
        }
    } catch (const std::exception& e) {
        detail.push_back(e.what());
        return false;
    }
    const std::string cause = UnsafeImageCause(report, size);
    if (!cause.empty()) {
        detail.push_back(cause);
        return false;
    }
    imageSize_ = size;
    image_ = std::move(image);
    return true;
}

bool FleetFirmware::Prepare(const FleetFirmwareSource& source, std::string& reason,
                            std::vector<std::string>& detail) {
    std::string pattern = TempRoot() + "/quenmar-fleet-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        reason = "cannot create a private folder in " + TempRoot();
        return false;
    }
    folder_ = pattern + "/";
    copy_ = folder_ + kCopyName;
    try {
        if (!source.localFile.empty()) {
            // The user's file is checked where it is (the causes name it), then copied; the copy
            // is checked again, so a file changed in between is never flashed.
            std::vector<std::string> checks;
            if (!Check(source.localFile, source.passphrase, checks)) {
                reason = "Error detect in update file. Sorry, we can't continue.";
                detail = checks;
                return false;
            }
            std::filesystem::copy_file(source.localFile, copy_);
        } else {
            const std::string url = FirmwareUrl(source.serverHost);
            THttpClient client;
            if (!client.HTTPMethod("GET", url)) {
                reason = "Problem with internet download firmware file.";
                detail.push_back("Download error: " + client.ErrorMessage() + " (" + url + ")");
                return false;
            }
            if (client.ResultCode() < 200 || client.ResultCode() >= 300) {
                reason = "Error detected in the update downloaded file. Sorry, we can't continue.";
                detail.push_back("Download error: " + client.StatusText() + " (" + url + ")");
                return false;
            }
            client.SaveDocumentToFile(copy_);
        }
        ::chmod(copy_.c_str(), 0600);
    } catch (const std::exception& e) {
        reason = "cannot keep a copy of the firmware";
        detail.push_back(e.what());
        return false;
    }
    if (!Check(copy_, source.passphrase, detail)) {
        reason = source.localFile.empty()
                     ? "Error detected in the update downloaded file. Sorry, we can't continue."
                     : "Error detect in update file. Sorry, we can't continue.";
        return false;
    }
    return true;
}
