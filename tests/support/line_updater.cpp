/*
 * Connects the station to simulated devices over a pseudo-terminal. Probe opens the port, repeats
 * the probe text and scans everything received for the framed reply. Update opens the port again,
 * sends the bootloader entry and polls until the bootloader asks for CRC mode, then hands the
 * image to the boot library's XMODEM sender. Every run opens its own PtyTransport, which closes
 * when the call returns. In the probe and the bootloader wait, the stop callback is checked
 * between reads, so a stop takes effect within one 50 ms read.
 */
#include "support/line_updater.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include "boot/boot.h"
#include "support/pty_transport.h"

namespace testsupport {

using namespace quenmar::boot;
using quenmar::station::OutcomeKind;
namespace update = quenmar::update;
using Clock = std::chrono::steady_clock;

namespace {

// The reply as the device frames it; Probe looks for this whole sequence, so the bare reply
// without its start and stop markers does not count.
const std::string kFramedReply =
    std::string(kProbeReplyStart) + std::string(kProbeReply) + std::string(kProbeReplyStop);

// Turns the transport constructor's exception into a null result and hands its message back
// through `error`.
std::unique_ptr<testing::PtyTransport> Open(const std::string& port, std::string& error) {
    try {
        return std::make_unique<testing::PtyTransport>(port);
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

}  // namespace

LineUpdater::LineUpdater(std::vector<std::uint8_t> image) : image_(std::move(image)) {}

bool LineUpdater::Probe(const std::string& port, const quenmar::station::StopRequested& stop) {
    std::string error;
    auto line = Open(port, error);
    if (!line) return false;
    // Counted only once the port has opened; a port that cannot open returns false without
    // counting.
    ++probes_;
    if (probeStarting) probeStarting(port);
    // Kept across passes, so a reply split over two ticks, or preceded by other bytes, still
    // matches.
    std::string received;
    for (int tick = 0; tick < kDetectPasses && !stop(); ++tick) {
        line->WriteText(kProbe);
        const auto deadline = Clock::now() + kDetectTick;
        while (Clock::now() < deadline && !stop()) {
            const int byte = line->ReadByte(std::chrono::milliseconds(50));
            if (byte < 0) continue;
            received.push_back(static_cast<char>(byte));
            if (received.find(kFramedReply) != std::string::npos) return true;
        }
    }
    return false;
}

update::RunResult LineUpdater::Update(const std::string& port, bool,
                                     const quenmar::station::StopRequested& stop,
                                     const std::function<void(const update::Event&)>& listener) {
    const auto start = Clock::now();
    update::RunResult outcome;
    outcome.port = port;
    outcome.stage = update::Stage::Bootloader;
    outcome.blocksTotal = static_cast<int>(BlockCount(static_cast<std::int64_t>(image_.size())));
    // Records the kind and reason and returns a copy of the outcome; the time counts from before
    // the port was opened.
    auto finish = [&](OutcomeKind kind, std::string reason) {
        outcome.kind = kind;
        outcome.data.error = std::move(reason);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return outcome;
    };
    std::string error;
    auto line = Open(port, error);
    if (!line) return finish(OutcomeKind::Failed, error);

    // Bootloader entry, then a poll every 500 ms until the bootloader asks with "C".
    listener(update::BootloaderWaitStarted{port});
    line->WriteText(std::string(kBootEntry) + std::string(kBootConfirm));
    std::this_thread::sleep_for(kBootEntrySettle);
    bool requested = false;
    // Each pass is one poll window. With a limit of 3 there are four windows and three poll
    // writes, since no poll is sent after the last window.
    for (int polls = 0; !requested && polls <= kBootPollLimit; ++polls) {
        const auto tick = Clock::now() + kBootPollInterval;
        while (!requested && Clock::now() < tick) {
            if (stop())
                return finish(OutcomeKind::Stopped, "Stopped by request in the bootloader wait");
            // A time-out (-1) or any other byte leaves `requested` false and is dropped.
            requested = line->ReadByte(std::chrono::milliseconds(50)) == kCrcRequest;
        }
        if (!requested && polls < kBootPollLimit) line->WriteText(kBootPoll);
    }
    if (!requested) return finish(OutcomeKind::Failed, "Aborded!");

    outcome.stage = update::Stage::Transfer;
    listener(update::TransferStarted{outcome.blocksTotal, static_cast<std::int64_t>(image_.size())});
    XmodemHooks hooks;
    hooks.blockSent = [&](int sent, int count) { listener(update::BlockSent{sent, count}); };
    hooks.stopRequested = [&] { return stop(); };
    // XMODEM numbers its first block 1.
    std::int32_t block = 1;
    const XmodemResult result =
        SendImage(*line, image_.data(), static_cast<std::int64_t>(image_.size()), block, hooks);
    outcome.blocksSent = result.blocksSent;
    if (result.ok) return finish(OutcomeKind::Completed, "");
    if (result.unconfirmed) return finish(OutcomeKind::SentUnconfirmed, result.error);
    // A stop inside the sender is told apart from a failure only by this text in its error.
    if (result.error.find("stopped by request") != std::string::npos) {
        return finish(OutcomeKind::Stopped, result.error);
    }
    return finish(OutcomeKind::Failed, result.error);
}

}  // namespace testsupport
