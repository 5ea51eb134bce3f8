/*
 * Turns a finished run's result into the words a person reads. Describe chooses by the result's
 * kind: completed and unconfirmed runs get a fixed success line, and a stopped run gets StopLine's
 * sentence, built from the stage reached and the signal. A failed run gets Failure's headline,
 * chosen by cause, followed by extra lines: the error's own lines and a hint, or one line per
 * tried port. Short reuses Describe for a one-line reason but prefers the lower layer's error when
 * that is a single line. ProgressWords formats a transfer's percentage and rate.
 */
#include "result_words.h"

#include <cstdio>
#include <cstring>

#include "engine/stop_signals.h"

namespace update = quenmar::update;

namespace flashwords {
namespace {

// Splits on '\n' and drops empty pieces, so "a\n\nb\n" gives {"a", "b"} and an empty text gives no
// lines; a '\r' before a line end stays in its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos) to = text.size();
        if (to > from) lines.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return lines;
}

// A text from a lower layer as the start of a sentence that goes on.
std::string Sentence(const std::string& text) {
    // An empty text, or one already ending in . ! ? : ; or a comma, is returned as it is, so
    // "timeout" becomes "timeout." while "timeout:" is unchanged.
    if (text.empty() || std::strchr(".!?:;,", text.back()) != nullptr) return text;
    return text + ".";
}

// Joins with ", ": {"COM3", "COM4"} gives "COM3, COM4", and an empty list gives an empty string.
std::string Listed(const std::vector<std::string>& ports) {
    std::string listed;
    for (const std::string& p : ports) listed += (listed.empty() ? "" : ", ") + p;
    return listed;
}

// Picks the headline by cause alone; the detail lines under it are added by Describe, except for
// the causes whose error text is itself the headline.
std::string Failure(const update::RunResult& r) {
    const update::CauseData& d = r.data;
    switch (r.cause) {
        case update::Cause::ServerUnreachable:
        case update::Cause::HttpStatus:
        case update::Cause::SignatureUnavailable:
            // No file came from the server (its status, or no answer at all): the download
            // failed, whatever the status's page said. The cause follows on the next line.
            if (!d.url.empty())
                return "Problem with internet download firmware file. Try to use local firmware "
                       "file.";
            // With no URL recorded the firmware came from a local file, so these causes take the
            // file-refused wording below.
            [[fallthrough]];
        case update::Cause::SignatureRefused:
        case update::Cause::FileRefused:
            // Only the presence of a URL changes the sentence: a local file gets the first, a
            // downloaded file the second.
            return d.url.empty() ? "Error detect in update file. Sorry, we can't continue."
                                 : "Error detected in the update downloaded file. Sorry, we "
                                   "can't continue.";
        case update::Cause::FileUnreadable:
        case update::Cause::WorkFolder:
        case update::Cause::Internal: {
            // The error's own words, its lines as sentences of one line.
            std::string line;
            // Each non-empty line becomes a sentence, and the sentences are joined with single
            // spaces, so "open failed\npermission denied" gives "open failed. permission denied.".
            for (const std::string& l : Lines(d.error)) {
                if (!line.empty()) line += ' ';
                line += Sentence(l);
            }
            // An error with no non-empty line falls back to the generic line.
            return line.empty() ? "the update did not complete" : line;
        }
        case update::Cause::NoDeviceAnswered:
            // An empty port list reads "none found", so the parentheses are never empty.
            return "no device answered on the serial ports (" +
                   (d.ports.empty() ? std::string("none found") : Listed(d.ports)) +
                   "); name the port with --port";
        case update::Cause::NoPortOpened:
            return "no serial port could be opened (" + Listed(d.ports) +
                   "); name the port with --port";
        case update::Cause::PortOpenFailed:
            return "could not open the serial port \"" + d.port + "\"";
        case update::Cause::BootloaderSilent:
            return "the device's bootloader did not answer";
        case update::Cause::DeviceGone:
            // Outside the transfer, losing the device is told as an unplug during the bootloader
            // wait; during the transfer it takes the transfer-failure wording.
            if (r.stage != update::Stage::Transfer)
                return "the device was unplugged from " + d.port +
                       " while waiting for its bootloader";
            [[fallthrough]];
        case update::Cause::TransferFailed:
            return "Update failed: " + Sentence(d.error) +
                   " The device stays in its bootloader; run the update again.";
        case update::Cause::Unconfirmed:
        case update::Cause::StopRequested:
        // These causes have no headline of their own and take the generic line after the switch.
        case update::Cause::None:
            break;
    }
    return "the update did not complete";
}

// The sentence for a stopped run: what was going on at the stage it reached, named by the signal,
// or "by request" when the signal is 0.
std::string StopLine(const update::RunResult& r, int signal) {
    std::string where;
    switch (r.stage) {
        case update::Stage::Download:
        case update::Stage::FirmwareFile:
            where = "while getting the firmware";
            break;
        case update::Stage::Search:
            where = "during the device search";
            break;
        case update::Stage::Connect:
            where = "while connecting to " + r.data.port;
            // With no port recorded, the port-specific wording gives way to a general one.
            if (r.data.port.empty()) where = "while connecting to the port";
            break;
        case update::Stage::Bootloader:
            where = "while waiting for the bootloader";
            break;
        case update::Stage::Transfer:
            where = "during the transfer, before block " + std::to_string(r.blocksSent + 1) +
                    " of " + std::to_string(r.blocksTotal);
            break;
    }
    std::string line = signal > 0 ? std::string("stopped by ") +
                                        quenmar::engine::StopSignals::Name(signal) + " " + where
                                  : "stopped by request " + where;
    // Both stages come after the device entered its bootloader, so the line says it is still
    // there.
    if (r.stage == update::Stage::Bootloader || r.stage == update::Stage::Transfer)
        line += "; the device stays in its bootloader";
    return line;
}

}  // namespace

// Only Completed and SentUnconfirmed set success. Those two and Stopped return with no extra
// lines; only a failure gets them.
Words Describe(const update::RunResult& r, int stopSignal,
               const std::vector<update::PortTried>& portsTried, const std::string& hint) {
    Words w;
    switch (r.kind) {
        case update::OutcomeKind::Completed:
            w.line = "Update completed !";
            w.success = true;
            return w;
        case update::OutcomeKind::SentUnconfirmed:
            w.line =
                "Firmware sent, but the device did not confirm it. Check that the device "
                "restarted.";
            w.success = true;
            return w;
        case update::OutcomeKind::Stopped:
            w.line = StopLine(r, stopSignal);
            return w;
        case update::OutcomeKind::Failed:
            break;
    }
    w.line = Failure(r);
    switch (r.cause) {
        case update::Cause::ServerUnreachable:
        case update::Cause::HttpStatus:
        case update::Cause::SignatureUnavailable:
        case update::Cause::SignatureRefused:
        case update::Cause::FileRefused:
            // For the firmware-fetch causes, the error's own lines follow the headline, and the
            // hint, when given, comes last.
            w.more = Lines(r.data.error);
            if (!hint.empty()) w.more.push_back(hint);
            break;
        case update::Cause::NoDeviceAnswered:
        case update::Cause::NoPortOpened:
            // One line a port: why none of them led to the device.
            for (const update::PortTried& t : portsTried) w.more.push_back(t.port + ": " + PortWords(t));
            break;
        case update::Cause::PortOpenFailed:
            // Why the port did not open.
            if (!r.data.error.empty()) w.more.push_back(r.data.port + ": " + r.data.error);
            break;
        default:
            break;
    }
    return w;
}

std::string Short(const update::RunResult& r) {
    // A completed run has no reason, so its text is empty.
    if (r.kind == update::OutcomeKind::Completed) return {};
    // The sender's or the line's own words name the block.
    if ((r.stage == update::Stage::Transfer || r.cause == update::Cause::PortOpenFailed) &&
        !r.data.error.empty() && Lines(r.data.error).size() == 1)
        return r.data.error;
    return Describe(r, 0).line;
}

std::string PortWords(const update::PortTried& tried) { return update::DescribePortOutcome(tried); }

std::string ProgressWords(int sent, int total, double seconds) {
    // The product is taken in 64 bits so that sent * 100 cannot overflow int. The percentage
    // truncates: 150 of 400 gives 37. A total of 0 gives 0.
    const int percent = total > 0 ? static_cast<int>(static_cast<long long>(sent) * 100 / total) : 0;
    // Each block counts as 128 bytes: 80 blocks in 2 s gives 80 * 128 / 1024 / 2 = 5.0 KiB/s. Zero
    // seconds gives 0.
    const double rate = seconds > 0 ? sent * 128.0 / 1024 / seconds : 0;
    char text[96];
    std::snprintf(text, sizeof text, "%3d%%  %d/%d blocks  %.1f KiB/s", percent, sent, total, rate);
    return text;
}

}  // namespace flashwords
