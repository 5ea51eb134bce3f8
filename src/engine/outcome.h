// How an update run ended and where: one kind and one stage for the engine, the command-line
// tool and its JSON, the fleet and the station, with the one mapping to the names written down
// and to exit statuses. Header only, so that the station (built without the engine where there
// is no Qt) holds them as well.
#pragma once

#include <string_view>

namespace quenmar::update {

// The part of the update an event or an outcome belongs to.
enum class Stage {
    Download,      // the HTTP request for the firmware file (step 2)
    FirmwareFile,  // loading and checking the firmware file (step 2)
    Search,        // the automatic search over the usable ports (step 3)
    Connect,       // opening the port the user named (step 3)
    Bootloader,    // bootloader entry and its wait for "C" (step 4)
    Transfer,      // the XMODEM-CRC transfer (step 4)
};

// The stage's name wherever a run is written down (the JSON lines, the history): "download",
// "firmware", "search", "connect", "bootloader", "transfer".
constexpr const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Download: return "download";
        case Stage::FirmwareFile: return "firmware";
        case Stage::Search: return "search";
        case Stage::Connect: return "connect";
        case Stage::Bootloader: return "bootloader";
        case Stage::Transfer: return "transfer";
    }
    return "";
}

enum class OutcomeKind {
    Completed,        // the device accepted every block and the end of the transfer
    SentUnconfirmed,  // every block went out at the fixed pace, but the device never answered
    Failed,           // the run cannot go on by itself (see `where`)
    Stopped,          // stopped on request (the window was closed during the transfer)
};

// The kind's name wherever an outcome is written down (the JSON lines, the fleet's and the
// station's summaries, the report): "completed", "unconfirmed", "failed", "stopped".
constexpr const char* OutcomeName(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Completed:
            return "completed";
        case OutcomeKind::SentUnconfirmed:
            return "unconfirmed";
        case OutcomeKind::Failed:
            return "failed";
        case OutcomeKind::Stopped:
            return "stopped";
    }
    return "failed";
}

// The kind an OutcomeName stands for; Failed for any other text.
constexpr OutcomeKind OutcomeFromName(std::string_view name) {
    for (const OutcomeKind kind :
         {OutcomeKind::Completed, OutcomeKind::SentUnconfirmed, OutcomeKind::Stopped}) {
        if (name == OutcomeName(kind)) return kind;
    }
    return OutcomeKind::Failed;
}

// The exit status of a run that ended so: 0 completed, 3 unconfirmed, 1 failed; stopped: 128
// plus the signal that stopped it (1 without one).
constexpr int ExitStatus(OutcomeKind kind, int stopSignal = 0) {
    switch (kind) {
        case OutcomeKind::Completed:
            return 0;
        case OutcomeKind::SentUnconfirmed:
            return 3;
        case OutcomeKind::Stopped:
            return stopSignal > 0 ? 128 + stopSignal : 1;
        case OutcomeKind::Failed:
            break;
    }
    return 1;
}

}  // namespace quenmar::update
