// Getting the firmware: a download or a local file, checked by the loader, into an image. The one
// place where firmware bytes become an image, for the single run and the fleet alike; a check of
// the file's origin belongs in VerifyFirmwareFile, before the loader sees the bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/update_events.h"
#include "firmware/firmware_loader.h"

namespace quenmar::engine {

// The texts the window shows for the three ways getting the firmware fails.
inline constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
inline constexpr const char* kBadDownload =
    "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
inline constexpr const char* kBadLocalFile =
    "Error detect in update file. \r\nSorry, we can't continue.";

// The downloaded file's name in the working folder.
inline constexpr const char* kFirmwareFileName = "quenmar.pex";

struct FirmwareSource {
    std::string localFile;   // a ".pex" file of the user; empty: download
    std::string serverHost;  // HOST[:PORT] of the firmware server
};

struct FirmwareFetch {
    std::string passphrase;
    std::string workDir;  // ends with a separator; the download and "data.bin" go here
    const std::atomic<bool>* stop = nullptr;      // ends a download early
    std::function<void(const std::string&)> log;  // the loader's and the download's log lines
    // Called with the downloaded file's path and its bytes on disk, before the loader runs;
    // for a view that shows the image (may be empty).
    std::function<void(const std::string& dataBinPath)> showImage;
};

struct FirmwareResult {
    bool ok = false;
    bool retryable = false;  // the server could not be reached: a retry or a local file may help
    update::Stage where = update::Stage::FirmwareFile;
    std::string reason;  // one of the texts above
    std::string detail;  // the causes, one a line
    std::string fileName;
};

// The origin check of a firmware file before it is loaded; empty when it may be loaded. Today
// every file may; a signature check slots in here.
std::string VerifyFirmwareFile(const std::string& path);

// Downloads FirmwareUrl(serverHost); once a usable answer is in, `place` (which may take the
// working folder's lock) names the file it is written to. False with the result's reason and
// detail set when no usable answer came.
bool DownloadFirmware(const FirmwareSource& source, const FirmwareFetch& fetch,
                      const std::function<std::string()>& place, FirmwareResult& result);

// Checks and loads `path` into `image` (kImageCapacity bytes) and `imageSize`; `refusal` is the
// reason given when the file is refused. Loader errors (a missing file) throw EInOutError.
bool LoadCheckedFirmware(const std::string& path, const FirmwareFetch& fetch, std::uint8_t* image,
                         std::int64_t& imageSize, const char* refusal, FirmwareResult& result);

}  // namespace quenmar::engine
