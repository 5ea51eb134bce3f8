/*
 * Fetches or reads the fleet's firmware once and keeps it for the per-device runs. Prepare makes a
 * private temporary folder and lets the engine fetch and check the firmware. It writes the checked
 * bytes (and any signature) there, then loads that copy back into an in-memory image the same way
 * one update would. Any refusal is worded through the same description a single run uses, and the
 * destructor removes the folder with everything in it.
 */
#include "fleet_firmware.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/firmware_fetch.h"
#include "platform/file_io.h"
#include "result_words.h"
#include "signing/signature_source.h"

namespace {

constexpr const char* kCopyName = "quenmar.pex";

// On Windows this is the system temp folder, or the current folder when that cannot be found;
// elsewhere it is TMPDIR when set and non-empty, else /tmp.
std::string TempRoot() {
#ifdef _WIN32
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    return error ? std::string(".") : dir.generic_string();
#else
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
#endif
}

}  // namespace

FleetFirmware::~FleetFirmware() {
    // An empty folder_ means Prepare never made a folder; the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool FleetFirmware::Prepare(const FleetFirmwareSource& source, std::string& reason,
                            std::vector<std::string>& detail) {
    namespace engine = quenmar::engine;
    std::string pattern = TempRoot() + "/quenmar-fleet-XXXXXX";
    // MakePrivateFolder takes the pattern by reference, and what it leaves there is used as the
    // folder's path.
    if (!MakePrivateFolder(pattern)) {
        reason = "cannot create a private folder in " + TempRoot();
        return false;
    }
    folder_ = pattern + "/";
    copy_ = folder_ + kCopyName;
    engine::FirmwareSource from{source.localFile, source.serverHost, source.publicKey,
                                source.caFile};
    engine::FirmwareFetch fetch;
    fetch.passphrase = source.passphrase;
    fetch.workDir = folder_;
    fetch.stop = source.stop;
    engine::FirmwareResult result;
    bool reading = true;  // the source is being read (not yet the private copy written)
    // Words a refusal from whatever `result` holds at that moment, as a Failed run, so the fleet's
    // message matches a single run's; it always returns false.
    auto refused = [&] {
        quenmar::update::RunResult failed;
        failed.kind = quenmar::update::OutcomeKind::Failed;
        failed.stage = result.where;
        failed.cause = result.cause;
        failed.data = result.data;
        const flashwords::Words words = flashwords::Describe(failed, 0);
        reason = words.line;
        detail = words.more;
        return false;
    };
    try {
        // The checked bytes, never the file again: a file changed after the check is not flashed.
        engine::CheckedFirmware checked;
        if (!engine::FetchCheckedFirmware(from, fetch, checked, result)) return refused();
        reading = false;
        WriteNewFile(copy_, checked.pex.data(), checked.pex.size());
#ifndef _WIN32
        ::chmod(copy_.c_str(), 0600);
#endif
        // When the check produced a signature, it is written beside the copy under the signature
        // suffix, where a load of the copy can find it.
        if (checked.signature) {
            const std::string sig = copy_ + quenmar::signing::kSignatureSuffix;
            WriteNewFile(sig, checked.signature->data(), checked.signature->size());
        }
        originChecked_ = result.origin.checked;
        trustedComment_ = result.origin.trustedComment;
        keyId_ = result.origin.keyId;
        // The image is filled in a local buffer and moved into image_ only after the load
        // succeeds, so a failed Prepare leaves Image() empty.
        std::vector<std::uint8_t> image(kImageCapacity, 0);
        if (!engine::LoadCheckedFirmware(copy_, fetch, image.data(), imageSize_, result))
            return refused();
        image_ = std::move(image);
    } catch (const EInOutError& e) {
        // A local file that cannot be read is worded as a single run words it ("Cannot open
        // file ..."): it is no bad file.
        if (reading && !source.localFile.empty()) {
            result.where = quenmar::update::Stage::FirmwareFile;
            result.cause = quenmar::update::Cause::FileUnreadable;
            result.data = {};
            result.data.file = source.localFile;
            result.data.error = e.what();
            return refused();
        }
        // Otherwise the error came from writing the copy or from a download, and the exception's
        // own text goes into detail.
        reason = source.localFile.empty() ? "cannot keep a copy of the firmware"
                                          : "Error detect in update file. Sorry, we can't continue.";
        detail.push_back(e.what());
        return false;
    } catch (const std::exception& e) {
        reason = source.localFile.empty() ? "cannot keep a copy of the firmware"
                                          : "Error detect in update file. Sorry, we can't continue.";
        detail.push_back(e.what());
        return false;
    }
    return true;
}
