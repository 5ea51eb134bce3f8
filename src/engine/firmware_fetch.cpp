#include "engine/firmware_fetch.h"

#include "crypto/line_cipher.h"
#include "crypto/sha256.h"
#include "net/http_client.h"
#include "platform/file_io.h"

namespace quenmar::engine {
namespace {

static_assert(THttpClient::kMaxDocumentSize == TextLineReader::kMaxFileBytes,
              "a downloaded file must be one the loader reads");

void Diagnose(const FirmwareFetch& fetch, FirmwareResult& result, const std::string& text) {
    result.data.error += (result.data.error.empty() ? "" : "\n") + text;
    if (fetch.log) fetch.log("> " + text);
}

// The private copy of a checked local file in the working folder.
constexpr const char* kCheckedCopyName = "checked.pex";

}  // namespace

std::string Sha256Hex(const void* data, std::size_t size) {
    Sha256 hash;
    hash.Start();
    hash.Feed(static_cast<const std::uint8_t*>(data), size);
    std::uint8_t digest[Sha256::kDigestBytes];
    hash.Finish(digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

signing::Verdict VerifyFirmwareFile(const std::string& pex,
                                    const std::function<signing::SignatureSource()>& signature,
                                    const std::string& publicKey, const FirmwareFetch& fetch,
                                    FirmwareResult& result) {
    if (publicKey.empty()) {
        if (fetch.log)
            fetch.log("> The firmware file's origin was not checked (no public_key set)");
        result.origin = {};
        signing::Verdict unchecked;
        unchecked.ok = true;
        return unchecked;
    }
    signing::Verdict v = signing::VerifyFirmware(pex, signature(), publicKey);
    if (v.ok) {
        result.origin = {true, v.keyId, v.trustedComment};
        if (fetch.log)
            fetch.log("> Signature verified (key id " + v.keyId +
                      "), trusted comment: " + v.trustedComment);
    } else if (v.cause == signing::Cause::SignatureUnavailable) {
        Diagnose(fetch, result, v.words);
    } else {
        Diagnose(
            fetch, result,
            "Signature check: " + v.words +
                (v.cause == signing::Cause::NotSigned && !v.detail.empty() ? " (" + v.detail + ")"
                                                                           : std::string()));
    }
    return v;
}

bool FetchCheckedFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                          CheckedFirmware& out, FirmwareResult& result) {
    out = {};
    auto keep = [&out](signing::SignatureSource found) {
        out.signature = found.text;
        return found;
    };
    if (!source.localFile.empty()) {
        result.where = update::Stage::FirmwareFile;
        result.data.file = source.localFile;
        out.pex = ReadFileContent(source.localFile);
        const signing::Verdict v = VerifyFirmwareFile(
            out.pex, [&] { return keep(signing::LocateSignature(source.localFile)); },
            source.publicKey, fetch, result);
        if (!v.ok)
            result.cause = v.cause == signing::Cause::SignatureUnavailable
                               ? update::Cause::SignatureUnavailable
                               : update::Cause::SignatureRefused;
        return v.ok;
    }
    const std::string url = FirmwareUrl(source.serverHost);
    THttpClient client;
    client.SetRequestStopFlag(fetch.stop);
    client.SetStallLimit(fetch.stallLimit);
    client.SetSpeedFloor(fetch.speedFloor, fetch.speedFloorPeriod);
    if (fetch.progress) client.SetProgress(fetch.progress);
    if (!source.caFile.empty()) client.SetCaFile(source.caFile);
    result.where = update::Stage::Download;
    result.data.url = url;
    if (!client.HTTPMethod("GET", url)) {
        Diagnose(fetch, result, "Download error: " + client.ErrorMessage() + " (" + url + ")");
        result.cause = update::Cause::ServerUnreachable;
        result.retryable = true;
        return false;
    }
    // Only a successful answer carries the firmware. An error status (404, 500) says the
    // server could not give it, as an unreachable server does: another try or a local file may
    // help. A redirection, which is not followed, or an informational answer is no file.
    if (client.ResultCode() < 200 || client.ResultCode() >= 300) {
        Diagnose(fetch, result, "Download error: " + client.StatusText() + " (" + url + ")");
        result.cause = update::Cause::HttpStatus;
        result.data.httpStatus = client.ResultCode();
        result.retryable = client.ResultCode() >= 400;
        return false;
    }
    // The signature's request reuses the client and its document: the file's bytes first.
    out.pex = client.Document();
    const signing::Verdict v = VerifyFirmwareFile(
        out.pex, [&] { return keep(signing::FetchSignature(client, url)); }, source.publicKey,
        fetch, result);
    if (!v.ok) {
        // A signature that could not be had is like a server that could not be reached; any
        // other refusal is a bad file.
        result.retryable = v.cause == signing::Cause::SignatureUnavailable;
        result.cause = result.retryable ? update::Cause::SignatureUnavailable
                                        : update::Cause::SignatureRefused;
        return false;
    }
    return true;
}

bool DownloadFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                      const std::function<std::string()>& place, FirmwareResult& result) {
    FirmwareSource download = source;
    download.localFile.clear();
    CheckedFirmware checked;
    if (!FetchCheckedFirmware(download, fetch, checked, result)) return false;
    const std::string path = place();
    WriteNewFile(path, checked.pex.data(), checked.pex.size());
    return true;
}

bool LoadCheckedFirmware(const std::string& path, const FirmwareFetch& fetch, std::uint8_t* image,
                         std::int64_t& imageSize, FirmwareResult& result) {
    result.where = update::Stage::FirmwareFile;
    result.data.file = path;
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
            result.data.error += (result.data.error.empty() ? "" : "\n") + c;
        if (const std::string hint = FirstLineFailureHint(report); !hint.empty())
            Diagnose(fetch, result, hint);
        result.cause = update::Cause::FileRefused;
        result.data.line = report.failedLine;
        return false;
    }
    // A cut file or one meant for more than 64 KiB passes every record check; it is refused
    // like a bad file all the same.
    if (const std::string cause = UnsafeImageCause(report, imageSize); !cause.empty()) {
        Diagnose(fetch, result, cause);
        result.cause = update::Cause::FileRefused;
        result.data.line = report.secondUpperAddressLine;
        return false;
    }
    result.ok = true;
    // The identity of what was loaded: the file's bytes (a private copy when the origin was
    // checked, so nothing could change them in between).
    const std::string bytes = ReadFileContent(path);
    result.fileSize = bytes.size();
    result.fileSha256 = Sha256Hex(bytes.data(), bytes.size());
    return true;
}

bool LoadLocalFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                       std::uint8_t* image, std::int64_t& imageSize, FirmwareResult& result) {
    if (source.publicKey.empty()) {
        VerifyFirmwareFile({}, {}, source.publicKey, fetch, result);
        return LoadCheckedFirmware(source.localFile, fetch, image, imageSize, result);
    }
    CheckedFirmware checked;
    if (!FetchCheckedFirmware(source, fetch, checked, result)) return false;
    const std::string copy = fetch.workDir + kCheckedCopyName;
    WriteNewFile(copy, checked.pex.data(), checked.pex.size());
    const FirmwareOrigin origin = result.origin;
    bool loaded = false;
    try {
        loaded = LoadCheckedFirmware(copy, fetch, image, imageSize, result);
    } catch (...) {
        RemoveCreatedFile(copy);
        throw;
    }
    RemoveCreatedFile(copy);
    result.data.file = source.localFile;
    result.origin = origin;
    return loaded;
}

}  // namespace quenmar::engine
