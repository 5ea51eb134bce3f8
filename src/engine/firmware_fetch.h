// Getting the firmware: a download or a local file, checked by the loader, into an image. The one
// place where firmware bytes become an image, for the single run and the fleet alike. With a
// public key the file's signature is checked on its bytes (VerifyFirmwareFile) before anything
// decrypts them, and only the bytes that were checked are loaded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/update_events.h"
#include "firmware/firmware_loader.h"
#include "signing/minisign.h"
#include "signing/signature_source.h"

namespace quenmar::engine {

// The downloaded file's name in the working folder.
inline constexpr const char* kFirmwareFileName = "quenmar.pex";

struct FirmwareSource {
    std::string localFile;   // a ".pex" file of the user; empty: download
    std::string serverHost;  // [https://]HOST[:PORT] of the firmware server
    // The maker's minisign public key; empty: files are used unsigned, their origin unchecked.
    std::string publicKey;
    // PEM certificate authorities trusted for https:// besides the system's; empty: none.
    std::string caFile;
};

// What the origin check found out about a file that passed it.
struct FirmwareOrigin {
    bool checked = false;        // a signature was verified with the public key
    std::string keyId;           // the signature's key id, 16 hex digits
    std::string trustedComment;  // the maker's signed comment (the version), printable
};

struct FirmwareFetch {
    std::string passphrase;
    std::string workDir;  // ends with a separator; the download and "data.bin" go here
    const std::atomic<bool>* stop = nullptr;      // ends a download early
    // The download's limits: no data for `stallLimit`, or under `speedFloor` bytes a second
    // over `speedFloorPeriod`, is the network's failure.
    std::chrono::milliseconds stallLimit{90'000};
    long speedFloor = 100;
    std::chrono::seconds speedFloorPeriod{90};
    std::function<void(const std::string&)> log;  // the loader's and the download's log lines
    // The download's bytes as they come (see THttpClient::SetProgress); may be empty.
    std::function<void(std::int64_t received, std::int64_t announced)> progress;
    // Called with the downloaded file's path and its bytes on disk, before the loader runs;
    // for a view that shows the image (may be empty).
    std::function<void(const std::string& dataBinPath)> showImage;
};

struct FirmwareResult {
    bool ok = false;
    // The server could not be reached or could not give the file: a retry or a local file may help.
    bool retryable = false;
    update::Stage where = update::Stage::FirmwareFile;
    // Why it failed, as data: ServerUnreachable, HttpStatus, SignatureUnavailable,
    // SignatureRefused or FileRefused; data.url is set for a download, data.file for a file,
    // data.error holds the causes in the lower layers' words, one a line.
    update::Cause cause = update::Cause::None;
    update::CauseData data;
    FirmwareOrigin origin;  // once the origin check passed
    std::uint64_t fileSize = 0;  // the loaded file's bytes, once loaded
    std::string fileSha256;      // of those bytes, lower-case hex, once loaded
};

// The SHA-256 of `size` bytes at `data`, as lower-case hex.
std::string Sha256Hex(const void* data, std::size_t size);

// The origin check of a firmware file's bytes `pex` against the signature `signature` found for
// it, with `publicKey` (empty: nothing is checked, which is logged, and the file may be used).
// Logs the outcome; on success fills result.origin and returns the verdict (ok); a refusal's
// words go into the result's detail ("Signature check: ...") and the verdict says why.
signing::Verdict VerifyFirmwareFile(const std::string& pex,
                                    const std::function<signing::SignatureSource()>& signature,
                                    const std::string& publicKey, const FirmwareFetch& fetch,
                                    FirmwareResult& result);

// A firmware file's bytes with their origin checked, and the signature text that verified them
// (none without a public key).
struct CheckedFirmware {
    std::string pex;
    std::optional<std::string> signature;
};

// Gets the bytes of source.localFile, or downloads FirmwareUrl(serverHost) (2xx only), and
// checks them with VerifyFirmwareFile against FILE.minisig or the URL + ".minisig". False with
// the result's cause and data (retryable when the server or the signature could not be
// reached, or the server answered an error status). Read errors throw EInOutError.
bool FetchCheckedFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                          CheckedFirmware& out, FirmwareResult& result);

// Downloads FirmwareUrl(serverHost) (and with a public key its signature, which must verify);
// once a usable answer is in, `place` (which may take the working folder's lock) names the file
// the checked bytes are written to. False with the result's reason and detail set when no usable
// answer came: retryable when the server or the signature could not be reached, or the server
// answered an error status.
bool DownloadFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                      const std::function<std::string()>& place, FirmwareResult& result);

// Checks and loads `path` into `image` (kImageCapacity bytes) and `imageSize`; a refusal is
// Cause::FileRefused (result.data.url, when set before, says the file was downloaded). On
// success fills the file's size and SHA-256. Loader errors (a missing file) throw EInOutError.
bool LoadCheckedFirmware(const std::string& path, const FirmwareFetch& fetch, std::uint8_t* image,
                         std::int64_t& imageSize, FirmwareResult& result);

// The user's own file source.localFile: with a public key its bytes are read once, checked
// against FILE.minisig and written to a private copy in fetch.workDir, which is what gets
// loaded (a file changed after the check is never the one flashed); without a key it is loaded
// as it is. Read errors (a missing file) throw EInOutError.
bool LoadLocalFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                       std::uint8_t* image, std::int64_t& imageSize, FirmwareResult& result);

}  // namespace quenmar::engine
