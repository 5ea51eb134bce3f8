// What an update run does, as typed events. The engine decides what happens and
// publish it here, at the moment it happens; views (the command-line tool's text, a JSON
// writer, a fleet table) listen instead of reading widgets or run state.
//
// Threads: events are published on the thread of the run that makes them (the engine's own
// thread) and each listener runs there, synchronously, before Publish returns. A listener must
// not throw; a view on another thread hands the event over itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/outcome.h"
#include "serial/open_error.h"

namespace quenmar::update {

// The run has entered step `step` (2, 3 or 4) and is about to start its work.
struct StepEntered {
    int step;
};

// The firmware file became the image; the device search follows.
struct FirmwareReady {
    std::int64_t imageSize;        // bytes, a multiple of 128
    std::string fileName;          // the file that was loaded (deleted already when downloaded)
    bool originChecked = false;    // its signature verified with the maker's public key
    std::string keyId{};           // the signature's key id, when checked
    std::string trustedComment{};  // the maker's signed comment (the version), when checked
    // The image's bytes (imageSize of them), for a view that shows them; shared, never changed.
    std::shared_ptr<const std::vector<std::uint8_t>> image{};
};

enum class PortResult {
    Probed,      // opened, CTS on, probe written: a reply may follow within one tick
    CtsOff,      // opened, CTS off: no probe
    Opened,      // the port the user named opened and got its probe (no reply is awaited)
    OpenFailed,  // could not be opened
};

// One port of the search, or the user's port, has been tried. A port the search's scan could
// not open (so never gets a tick of its own) is told as OpenFailed of the pass it scanned for.
struct PortTried {
    std::string port;
    PortResult result;
    int pass;           // 1-based search pass; 0 for the user's port
    std::string error;  // why it failed, e.g. "busy (held by another program)" (OpenFailed only)
    TOpenCause cause = TOpenCause::None;  // the same as data; Other also when the line gave none
};

// What became of a tried port in a word or two, the same for every view and the probe: "no
// answer", "CTS off", "opened", "could not be opened" (the open's own cause is the PortTried's
// error).
const char* PortResultWord(PortResult result);
// ... in words for the user: "no answer", "CTS off (no probe sent; ...)", "opened", or why it
// did not open.
std::string DescribePortOutcome(const PortTried& tried);

// The search went through its last pass without an answer and fell back to the user's choice.
struct SearchGaveUp {
    std::vector<std::string> ports;  // the ports listed for the user's choice
    // The last outcome of every port the search tried, in the order of `ports` (then those no
    // longer listed). A port that opened in a later scan after failing loses that failure.
    std::vector<PortTried> tried;
};

// The search is at position `index` (1-based; 0 after a scan) of its `count` ports: the tick
// that tries port `index` has come, or a scan has just listed the ports again.
struct SearchProgress {
    int index;
    int count;
};

// The run is prepared (Engine::Prepare, before any step): the start-up scan has tried which of the
// listed ports open at all, and the working folder is set up. Published once. A working folder
// that could not be made follows as ErrorReported (with the system's error), and the run goes on
// without it when it is started.
struct Prepared {
    std::vector<std::string> listed;  // every port the system lists, in its order (none without
                                      // a scan: a run on a named port scans nothing)
    std::vector<std::string> usable;  // those of them the scan could open
    std::string workDir;              // the working folder, ending with a separator once set up
                                      // (the data folder's path alone when that one failed)
    bool dataDirCreated = false;      // this run created the data folder
    bool workFolderReady = false;     // both folders are there
};

// The device answered the probe on `port`; step 4 follows on that open port.
struct DeviceFound {
    std::string port;
};

// The bootloader entry was written to `port`; polls follow until the bootloader asks for data.
struct BootloaderWaitStarted {
    std::string port;
};

// Poll `number` of at most `limit` was written.
struct PollSent {
    int number;
    int limit;
};

// The bootloader asked for data; the transfer of `blockCount` blocks starts.
struct TransferStarted {
    int blockCount;
    std::int64_t imageSize;  // bytes
};

// Block `sent` of `total` counts as sent.
struct BlockSent {
    int sent;
    int total;
};

// The device's answers to the blocks come late beyond the line's own time, as a USB serial
// adapter's latency timer makes them: the transfer is slower than it needs to be. Published once
// per transfer, as soon as enough blocks have been measured.
struct SlowAnswers {
    std::string port;
    std::chrono::microseconds meanDelay;  // mean time from a block's end to its ACK, beyond the
                                          // line time
    int blocks;                           // answers measured so far
};

// Bytes of the firmware file have come from the server: `received` so far of `announced` (0 when
// the server did not say). Published at most about four times a second, and for the last byte,
// for a view that shows the download moving (a silent server shows as no change).
struct DownloadProgress {
    std::int64_t received;
    std::int64_t announced;
};

// A line for the log page, e.g. the loader's "> BufferSize :  6016".
struct LogLine {
    std::string text;
};

// An error the run could not go on from where it was, e.g. a firmware file that could not be
// read; a window shows it in its error box. The person may choose again where there is a choice.
// `message` is the error's own text (the system's words for a file, say), never a sentence made
// for one view.
struct ErrorReported {
    std::string message;
};

// The wait for the bootloader used up its polls ("Aborded!" in the window). Not an outcome: a
// late "C" may still start the transfer, and the person may ask for the entry once more.
struct BootloaderGaveUp {
    std::string port;
    int polls;  // polls written
};

// Why a run (or a step of it) did not get on. Each view words these in its own table; the data
// a cause uses is in CauseData, named beside each code.
enum class Cause {
    None,                  // nothing went wrong (a completed run)
    ServerUnreachable,     // the download got no usable answer: url, error (the HTTP client's)
    HttpStatus,            // the server answered with a status other than 2xx: url, httpStatus,
                           // error (the status line, "HTTP 404 Not Found")
    SignatureUnavailable,  // the signature file could not be had: url or file, error
    SignatureRefused,      // the signature did not verify the file: url or file, error (the
                           // check's words, "Signature check: ...")
    FileRefused,           // the loader refused the file: url (when downloaded), file, line (the
                           // first failing line, 0 when not known), error (its checks, one a line)
    FileUnreadable,        // the firmware file could not be read: file, error (the system's)
    WorkFolder,            // the working folder could not be set up or held: error
    NoDeviceAnswered,      // the search ended without a reply: ports (those listed)
    NoPortOpened,          // the search could open none of its ports: ports
    PortOpenFailed,        // the port could not be opened: port, openCause, error
    BootloaderSilent,      // the bootloader never asked for data: port
    DeviceGone,            // the device went away (unplugged): port, block (0 before the transfer)
    TransferFailed,        // the transfer broke off: port, block, error (the sender's words)
    Unconfirmed,           // every block went out, none was confirmed: port
    StopRequested,         // stopped on request; block during a transfer (the next one)
    Internal,              // anything else that ended the run: error
};

// The cause's stable name wherever a run is written down (the JSON lines, the history):
// "none", "server_unreachable", "http_status", ... (words for scripts and queries, not sentences).
const char* CauseName(Cause cause);

// The data a cause carries; only the fields its code names are set.
struct CauseData {
    std::string url;      // the firmware's (or its signature's) address
    int httpStatus = 0;   // the server's status code
    std::string file;     // a firmware file's path
    int line = 0;         // a line of the firmware file, 1-based
    std::string port;     // a serial port's name
    TOpenCause openCause = TOpenCause::None;  // why a port did not open
    int block = 0;        // a transfer's block, 1-based (the one that failed or comes next)
    std::vector<std::string> ports;  // the ports a search listed
    std::string error;    // the lower layer's or the system's own words; may hold several lines
};

// The firmware a run used: where it came from and what it was. Filled once the file became the
// image (loaded true); before that only the origin is known.
struct FirmwareIdentity {
    bool loaded = false;
    std::string url;        // the download's address; empty for a local file
    std::string file;       // the local file, or the path the download was saved under
    std::uint64_t fileSize = 0;   // bytes of the file that was loaded
    std::string fileSha256;       // of those bytes, lower-case hex
    std::int64_t imageSize = 0;   // bytes of the image (a multiple of 128)
    std::string imageSha256;      // of the image's imageSize bytes, lower-case hex
    bool originChecked = false;   // the file's signature verified with the maker's public key
    std::string keyId;            // the signature's key id, when checked
    std::string trustedComment;   // the maker's signed comment (the version), when checked
};

// What a run came to: the one result. Every run ends with exactly one, published as its last
// event (nothing follows it) and returned by Engine::Result() once the run has finished. Views
// make their texts, JSON lines, exit statuses, rows and report lines from it alone.
//
// A failure that the run can still overturn (the bootloader's silence before a late "C", a
// download the person retries) is not a result: only how the run ended is.
struct RunResult {
    OutcomeKind kind = OutcomeKind::Failed;
    Stage stage = Stage::Download;  // where the run was when it ended
    Cause cause = Cause::Internal;  // None when completed
    CauseData data;                 // the cause's data
    std::string port;               // the device's port once found or opened; else empty
    int blocksSent = 0;             // blocks counted as sent
    int blocksTotal = 0;            // blocks of the image once the transfer started; else 0
    double seconds = 0;             // from the run's start to its end
    FirmwareIdentity firmware;
    // The line said the device went away (unplugged): a retry from the bootloader entry cannot
    // reach it.
    bool deviceGone = false;
};

using Event = std::variant<StepEntered, FirmwareReady, PortTried, SearchProgress, SearchGaveUp,
                           DeviceFound, BootloaderWaitStarted, PollSent, TransferStarted, BlockSent,
                           SlowAnswers, DownloadProgress, LogLine, ErrorReported, BootloaderGaveUp,
                           Prepared, RunResult>;

// The events of one run. Listeners are called in the order they subscribed.
class Events {
  public:
    using Listener = std::function<void(const Event&)>;

    // Adds a listener; the returned id removes it again.
    int Subscribe(Listener listener);
    void Unsubscribe(int id);
    // Calls every listener with `event`, on the calling thread.
    void Publish(const Event& event) const;

  private:
    struct Entry {
        int id;
        Listener listener;
    };
    std::vector<Entry> listeners_;
    int nextId_ = 1;
};

}  // namespace quenmar::update
