/*
 * Plays the device side of the line in three stages that RunDevice runs in order. AwaitBootEntry
 * answers detection probes until the bootloader entry sequence and its confirm byte arrive.
 * AwaitPolls counts the host's "TE" polls, or waits out a timer, until the bootloader should ask
 * for data. The transfer then goes to the built-in receiver, or to an external command when one is
 * set. Each stage reads one byte at a time in 200 ms steps, and every byte it reads is consumed
 * there, so the next stage never sees it.
 */
#include "device.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "rx_relay.h"
#include "xmodem_receiver.h"

namespace devsim {
namespace {

constexpr char kProbe[] = "$#\r\n";
constexpr char kJunk[] = "ok\r\n\x00\xfe";  // holds neither '#' nor 'C'
constexpr char kBootEntry[] = "$R\r\n";
constexpr char kBootConfirm = '~';
constexpr char kPoll[] = "TE";
constexpr int kIdleStepMs = 200;
// With --never-c: once polls have come, this much silence means the client gave up.
constexpr int kGiveUpQuietMs = 2000;

// False when text is shorter than tail, so a partial "$#" never matches "$#\r\n".
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void AwaitBootEntry(PtyLine& line, const Options& options) {
    std::string recent;
    bool armed = false;
    int probes = 0;
    for (;;) {
        const int byte = line.ReadByte(kIdleStepMs);
        // A quiet step only loops, so this stage has no time limit of its own; only the --timeout
        // alarm ends it.
        if (byte < 0) continue;
        // armed is recomputed after every byte, so '~' counts only directly after "$R\r\n"; any
        // byte in between disarms it.
        if (armed && byte == kBootConfirm) {
            std::fprintf(stderr, "device-sim: %d probe(s), bootloader entry received\n", probes);
            return;
        }
        recent.push_back(static_cast<char>(byte));
        // Only the last 8 bytes are kept, enough for the 4-byte sequences matched here.
        if (recent.size() > 8) recent.erase(0, recent.size() - 8);
        armed = EndsWith(recent, kBootEntry);
        if (EndsWith(recent, kProbe)) {
            ++probes;
            // Probes are still counted when they go unanswered, so the summary shows how often the
            // host asked.
            if (options.noProbeAnswer) continue;
            if (options.junk) line.Write(kJunk, sizeof kJunk - 1);
            line.Write(options.probeReply);
        }
    }
}

bool AwaitPolls(PtyLine& line, const Options& options) {
    int polls = 0;
    int quietMs = 0;
    char previous = 0;
    // With zero polls wanted and --never-c off, the data request is due at once.
    if (options.pollsBeforeC == 0 && !options.neverC) return true;
    // cAfterMs is checked before neverC is used below, so with both set this branch decides and
    // the result is true.
    if (options.cAfterMs > 0) {
        // A slow bootloader: it asks for data when it is ready, whether the polls go on or not.
        const auto ready =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.cAfterMs);
        while (std::chrono::steady_clock::now() < ready) line.ReadByte(kIdleStepMs);
        return true;
    }
    for (;;) {
        const int byte = line.ReadByte(kIdleStepMs);
        if (byte < 0) {
            quietMs += kIdleStepMs;
            // Silence counts only after the first poll: with the 200 ms step, ten empty reads in a
            // row give up, while before any poll the wait is unbounded.
            if (options.neverC && polls > 0 && quietMs >= kGiveUpQuietMs) {
                std::fprintf(stderr, "device-sim: %d poll(s), never requested data\n", polls);
                return false;
            }
            continue;
        }
        quietMs = 0;
        // A poll is a 'T' followed directly by 'E': "TTE" counts once and "TETE" counts twice.
        if (previous == kPoll[0] && byte == kPoll[1]) {
            ++polls;
            // With pollsBeforeC 3 this returns on the third poll.
            if (!options.neverC && polls >= options.pollsBeforeC) return true;
        }
        previous = static_cast<char>(byte);
    }
}

int RunDevice(PtyLine& line, const Options& options) {
    AwaitBootEntry(line, options);
    if (!AwaitPolls(line, options)) return kExitTimedOut;
    return options.rxCmd.empty() ? ReceiveImage(line, options) : RelayToCommand(line, options);
}

}  // namespace devsim
