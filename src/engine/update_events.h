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

// The part of the update an event or an outcome belongs to.
enum class Stage {
    Download,      // the HTTP request for the firmware file (step 2)
    FirmwareFile,  // loading and checking the firmware file (step 2)
    Search,        // the automatic search over the usable ports (step 3)
    Connect,       // opening the port the user named (step 3)
    Bootloader,    // bootloader entry and its wait for "C" (step 4)
    Transfer,      // the XMODEM-CRC transfer (step 4)
};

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

// What became of a tried port, in words for the user: "no answer", "CTS off (no probe sent)",
// "opened", or why it did not open.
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

// A line for the log page, e.g. the loader's "> BufferSize :  6016".
struct LogLine {
    std::string text;
};

// An error the run could not go on from where it was, e.g. a firmware file that could not be
// read; a window shows it in its error box. The person may choose again where there is a choice.
struct ErrorReported {
    std::string message;
};

// How the unattended run ended. A Failed outcome in steps 2 and 3 hands the choice to the user
// in the window (a local file, a port by hand), so a later outcome may follow there.
struct Outcome {
    OutcomeKind kind;
    Stage where;
    std::string reason;  // one sentence for the user (CR LF may break it into lines)
    std::string detail;  // the cause as data: the loader's failing check, the HTTP client's or
                         // the sender's error text; may be empty
    // The line said the device went away (unplugged): a retry from the bootloader entry cannot
    // reach it.
    bool deviceGone = false;
};

using Event = std::variant<StepEntered, FirmwareReady, PortTried, SearchProgress, SearchGaveUp,
                           DeviceFound, BootloaderWaitStarted, PollSent, TransferStarted, BlockSent,
                           SlowAnswers, LogLine, ErrorReported, Outcome>;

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
