/*
 * Turns a run's result, plus what only the caller knows (program, USB identity, try number,
 * firmware overrides), into one history entry. HistoryEntry copies timing, device, firmware and
 * outcome fields one by one; the Detail helper flattens the cause's data into a single
 * comma-separated line, used only when the run has a cause. Firmware and origin given in the
 * context take precedence over those in the result.
 */
#include "engine/history_entry.h"

#include "version/version.h"

namespace quenmar::engine {
namespace {

// The cause's data in one line: what names the place (address, file and line, port, block) and
// the lower layer's first line of words.
std::string Detail(const update::RunResult& r) {
    const update::CauseData& d = r.data;
    std::string text;
    // Empty parts are skipped, so unset fields never leave a doubled ", " behind.
    auto add = [&text](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += ", ";
        text += part;
    };
    add(d.url);
    if (d.httpStatus != 0) add("HTTP " + std::to_string(d.httpStatus));
    if (!d.file.empty()) add(d.line > 0 ? d.file + " line " + std::to_string(d.line) : d.file);
    add(d.port);
    if (d.block > 0) add("block " + std::to_string(d.block));
    if (!d.ports.empty()) {
        std::string ports;
        // The ports are joined with blanks, so the whole list stays one comma-separated part.
        for (const std::string& p : d.ports) ports += (ports.empty() ? "" : " ") + p;
        add("ports " + ports);
    }
    // Only the error's first line is kept; a CR LF break would otherwise leave a trailing '\r' in
    // the entry.
    std::string error = d.error.substr(0, d.error.find('\n'));
    if (!error.empty() && error.back() == '\r') error.pop_back();
    add(error);
    return text;
}

}  // namespace

history::Entry HistoryEntry(const update::RunResult& r, const HistoryContext& context,
                            std::chrono::system_clock::time_point end) {
    history::Entry e;
    e.id = history::NewEntryId();
    e.end = end;
    // A negative or zero duration counts as zero, so start is never later than end; 12.5 seconds
    // puts the start 12.5 s before `end`.
    e.start = end - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(r.seconds > 0 ? r.seconds : 0));
    e.host = history::HostName();
    e.user = history::UserName();
    e.program = context.program;
    e.version = kVersion;
    e.port = r.port;
    e.usbId = context.usbId;
    e.usbSerial = context.usbSerial;
    // A firmware given in the context is used in place of the result's own.
    const update::FirmwareIdentity& fw = context.firmware ? *context.firmware : r.firmware;
    // The origin is the context's override if set, else the download URL, else the local file
    // path.
    e.firmwareOrigin = !context.firmwareOrigin.empty() ? context.firmwareOrigin
                       : !fw.url.empty()               ? fw.url
                                                       : fw.file;
    // Size and hash are only meaningful once the file was loaded, and key id and comment only
    // after a verified signature; otherwise they stay empty.
    if (fw.loaded) {
        e.firmwareSize = fw.fileSize;
        e.firmwareSha256 = fw.fileSha256;
        if (fw.originChecked) {
            e.keyId = fw.keyId;
            e.trustedComment = fw.trustedComment;
        }
    }
    e.outcome = update::OutcomeName(r.kind);
    e.stage = update::StageName(r.stage);
    // A run that ended well has no cause: the column stays empty.
    e.cause = r.cause == update::Cause::None ? "" : update::CauseName(r.cause);
    e.causeDetail = r.cause == update::Cause::None ? "" : Detail(r);
    e.blocksSent = r.blocksSent;
    e.blocksTotal = r.blocksTotal;
    e.tryNumber = context.tryNumber;
    return e;
}

}  // namespace quenmar::engine
