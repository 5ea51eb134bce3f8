#include "app/outcome_texts.h"

namespace update = quenmar::update;

namespace {

constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
constexpr const char* kBadDownload =
    "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
constexpr const char* kBadLocalFile = "Error detect in update file. \r\nSorry, we can't continue.";
constexpr const char* kCompleted = "Update completed !";
constexpr const char* kSentUnconfirmed =
    "Firmware sent, but the device did not confirm it. Check that the device restarted.";
constexpr const char* kUpdateFailed = "Update failed: ";
constexpr const char* kStays = "\r\nThe device stays in its bootloader; run the update again.";

}  // namespace

std::optional<TOutcomeBox> OutcomeBox(const update::RunResult& r) {
    if (r.kind == update::OutcomeKind::Stopped) return std::nullopt;
    if (r.stage == update::Stage::Download || r.stage == update::Stage::FirmwareFile) {
        // The firmware could not be had: the network's failure, or a file refused.
        const bool network = r.cause == update::Cause::ServerUnreachable ||
                             r.cause == update::Cause::SignatureUnavailable;
        const char* text = network && !r.data.url.empty() ? kNetworkFailure
                           : r.data.url.empty()           ? kBadLocalFile
                                                          : kBadDownload;
        return TOutcomeBox{text, r.data.error};
    }
    if (r.stage != update::Stage::Transfer) return std::nullopt;
    const std::string blocks = "Blocks sent: " + std::to_string(r.blocksSent) + " of " +
                               std::to_string(r.blocksTotal);
    switch (r.kind) {
        case update::OutcomeKind::Completed:
            return TOutcomeBox{kCompleted, {}};
        case update::OutcomeKind::SentUnconfirmed:
            return TOutcomeBox{kSentUnconfirmed, "No block was acknowledged on " + r.port + "."};
        case update::OutcomeKind::Failed:
            return TOutcomeBox{kUpdateFailed + r.data.error + kStays,
                               r.data.error + "\nPort: " + r.port + "\n" + blocks};
        case update::OutcomeKind::Stopped:
            break;
    }
    return std::nullopt;
}

const char* OutcomeCaption(const update::RunResult& r) {
    if (r.stage != update::Stage::Transfer) return nullptr;
    switch (r.kind) {
        case update::OutcomeKind::Completed:
            return "Success !";
        case update::OutcomeKind::SentUnconfirmed:
            return "Sent, not confirmed";
        case update::OutcomeKind::Failed:
            return "Update failed";
        case update::OutcomeKind::Stopped:
            break;
    }
    return nullptr;
}
