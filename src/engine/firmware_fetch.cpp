#include "engine/firmware_fetch.h"

#include "crypto/line_cipher.h"
#include "net/http_client.h"

namespace quenmar::engine {
namespace {

static_assert(THttpClient::kMaxDocumentSize == TextLineReader::kMaxFileBytes,
              "a downloaded file must be one the loader reads");

void Diagnose(const FirmwareFetch& fetch, FirmwareResult& result, const std::string& text) {
    result.detail += (result.detail.empty() ? "" : "\n") + text;
    if (fetch.log) fetch.log("> " + text);
}

}  // namespace

std::string VerifyFirmwareFile(const std::string&) {
    return {};
}

bool DownloadFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                      const std::function<std::string()>& place, FirmwareResult& result) {
    const std::string url = FirmwareUrl(source.serverHost);
    THttpClient client;
    client.SetRequestStopFlag(fetch.stop);
    result.where = update::Stage::Download;
    if (!client.HTTPMethod("GET", url)) {
        Diagnose(fetch, result, "Download error: " + client.ErrorMessage() + " (" + url + ")");
        result.reason = kNetworkFailure;
        result.retryable = true;
        return false;
    }
    // Only a successful answer carries the firmware; an error page or a redirection is no file.
    if (client.ResultCode() < 200 || client.ResultCode() >= 300) {
        Diagnose(fetch, result, "Download error: " + client.StatusText() + " (" + url + ")");
        result.reason = kBadDownload;
        return false;
    }
    client.SaveDocumentToFile(place());
    return true;
}

bool LoadCheckedFirmware(const std::string& path, const FirmwareFetch& fetch, std::uint8_t* image,
                         std::int64_t& imageSize, const char* refusal, FirmwareResult& result) {
    result.where = update::Stage::FirmwareFile;
    result.fileName = path;
    if (const std::string refused = VerifyFirmwareFile(path); !refused.empty()) {
        Diagnose(fetch, result, refused);
        result.reason = refusal;
        return false;
    }
    // After "> Loading file", a failed load logs its checks: they are the failure's detail.
    std::vector<std::string> checks;
    FirmwareLoadIo io;
    io.log = [&fetch, &checks, first = true](const std::string& line) mutable {
        if (!first) checks.push_back(line.substr(line.rfind("> ", 0) == 0 ? 2 : 0));
        first = false;
        if (fetch.log) fetch.log(line);
    };
    io.showImage = fetch.showImage;
    Rc4LineCipher cipher(fetch.passphrase);
    FirmwareLoadReport report;
    if (!LoadFirmwareFile(path, fetch.workDir, cipher, image, imageSize, io, &report)) {
        for (const std::string& c : checks)
            result.detail += (result.detail.empty() ? "" : "\n") + c;
        if (const std::string hint = FirstLineFailureHint(report); !hint.empty())
            Diagnose(fetch, result, hint);
        result.reason = refusal;
        return false;
    }
    // A cut file or one meant for more than 64 KiB passes every record check; it is refused
    // like a bad file all the same.
    if (const std::string cause = UnsafeImageCause(report, imageSize); !cause.empty()) {
        Diagnose(fetch, result, cause);
        result.reason = refusal;
        return false;
    }
    result.ok = true;
    return true;
}

}  // namespace quenmar::engine
