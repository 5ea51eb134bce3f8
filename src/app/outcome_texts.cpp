/*
 * Turns one finished run's RunResult into what the window shows and logs: the message box text and
 * its detail, a short caption, the unplugged-device note, whether the program should end, and the
 * log lines. Every choice rests on three fields of the result: its kind, its stage and its cause.
 * A Stopped kind gets no box and no caption. The log line reuses the box text whenever there is
 * one, so the words a person read and the words logged agree.
 */
#include "app/outcome_texts.h"

namespace update = quenmar::update;

namespace {

// Box texts break lines with \r\n; OutcomeLogLines turns those breaks into spaces.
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
        // An error status is a server that could not give the file, as an unreachable one.
        const bool network = r.cause == update::Cause::ServerUnreachable ||
                             r.cause == update::Cause::SignatureUnavailable ||
                             (r.cause == update::Cause::HttpStatus && r.data.httpStatus >= 400);
        // With a URL, a network-type cause gives kNetworkFailure; for example, HttpStatus 404
        // does. With a URL, any other cause, such as HttpStatus 200 or a refused signature, gives
        // kBadDownload. An empty URL always gives kBadLocalFile, even for ServerUnreachable.
        const char* text = network && !r.data.url.empty() ? kNetworkFailure
                           : r.data.url.empty()           ? kBadLocalFile
                                                          : kBadDownload;
        return TOutcomeBox{text, r.data.error};
    }
    // Search, Connect and Bootloader stages get no box.
    if (r.stage != update::Stage::Transfer) return std::nullopt;
    const std::string blocks = "Blocks sent: " + std::to_string(r.blocksSent) + " of " +
                               std::to_string(r.blocksTotal);
    switch (r.kind) {
        case update::OutcomeKind::Completed:
            return TOutcomeBox{kCompleted, {}};
        case update::OutcomeKind::SentUnconfirmed:
            return TOutcomeBox{kSentUnconfirmed, "No block was acknowledged on " + r.port + "."};
        case update::OutcomeKind::Failed:
            // An error "timeout" gives the text "Update failed: timeout" followed by the stays
            // note; the detail adds the port and a line such as "Blocks sent: 40 of 120".
            return TOutcomeBox{kUpdateFailed + r.data.error + kStays,
                               r.data.error + "\nPort: " + r.port + "\n" + blocks};
        case update::OutcomeKind::Stopped:
            break;
    }
    return std::nullopt;
}

const char* OutcomeCaption(const update::RunResult& r) {
    // A caption exists only for the transfer stage, and not for Stopped.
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

std::string DeviceGoneText(const update::RunResult& r) {
    // Empty when the device is still there, or when the stage is Transfer. This text names
    // r.data.port, whereas the transfer texts use r.port.
    if (!r.deviceGone || r.stage == update::Stage::Transfer) return {};
    return "The device was unplugged from " + r.data.port +
           " while waiting for its bootloader.\r\nPlug it in again and start the updater again.";
}

bool EndsProgram(const update::RunResult& r) {
    // Completed, SentUnconfirmed and Stopped all end the program. Failed ends it only at Transfer,
    // or at Download and FirmwareFile for causes other than the three listed. A failure at Search,
    // Connect or Bootloader keeps the program open.
    if (r.kind != update::OutcomeKind::Failed) return true;
    switch (r.stage) {
        case update::Stage::Transfer:
            return true;
        case update::Stage::Download:
        case update::Stage::FirmwareFile:
            // A file refused ends the program after its box; an error the person was shown
            // (a file that cannot be written, a busy working folder) leaves step 2 as it was.
            return r.cause != update::Cause::WorkFolder && r.cause != update::Cause::Internal &&
                   r.cause != update::Cause::FileUnreadable;
        case update::Stage::Search:
        case update::Stage::Connect:
        case update::Stage::Bootloader:
            break;
    }
    return false;
}

namespace {

const char* StageWords(update::Stage stage) {
    switch (stage) {
        case update::Stage::Download:
            return "the download";
        case update::Stage::FirmwareFile:
            return "the firmware file";
        case update::Stage::Search:
            return "the search";
        case update::Stage::Connect:
            return "the connection by hand";
        case update::Stage::Bootloader:
            return "the bootloader wait";
        case update::Stage::Transfer:
            return "the transfer";
    }
    // Reached only by a stage value outside the named ones.
    return "the run";
}

// The result in a few words where no box has them.
std::string ResultWords(const update::RunResult& r) {
    // The same three causes that keep step 2 open in EndsProgram.
    if (r.cause == update::Cause::WorkFolder || r.cause == update::Cause::Internal ||
        r.cause == update::Cause::FileUnreadable)
        return r.data.error;  // the error's own words, told in its box already
    if (const std::optional<TOutcomeBox> box = OutcomeBox(r)) return box->text;
    switch (r.cause) {
        case update::Cause::StopRequested:
            // At block 17 this reads "stopped at block 17; the device stays in its bootloader".
            return r.stage == update::Stage::Transfer
                       ? "stopped at block " + std::to_string(r.data.block) +
                             "; the device stays in its bootloader"
                       : "stopped";
        case update::Cause::NoDeviceAnswered:
            return "no device answered on the serial ports";
        case update::Cause::NoPortOpened:
            return "no serial port could be opened";
        case update::Cause::PortOpenFailed:
            return "could not open the serial port \"" + r.data.port + "\"";
        case update::Cause::BootloaderSilent:
            return r.deviceGone ? "the device's bootloader did not answer; the device was unplugged"
                                : "the device's bootloader did not answer";
        case update::Cause::DeviceGone:
            return "the device was unplugged from " + r.data.port;
        default:
            return r.data.error;
    }
}

}  // namespace

// The first line reads "Outcome: <kind name> in <stage words>: <result words>". A second "Cause:"
// line is added only when there is an error, the cause is not StopRequested, and the result words
// are not already that same error.
std::vector<std::string> OutcomeLogLines(const update::RunResult& r) {
    std::string line = std::string("Outcome: ") + update::OutcomeName(r.kind) + " in " +
                       StageWords(r.stage) + ": " + ResultWords(r);
    // Each \r\n becomes two spaces, so the outcome stays on one log line.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    std::vector<std::string> lines{line};
    if (!r.data.error.empty() && r.cause != update::Cause::StopRequested &&
        ResultWords(r) != r.data.error)
        lines.push_back("Cause: " + r.data.error);
    return lines;
}
