/*
 * Plays a device that is plugged in and out. RunPlugged makes the link and installs the signal
 * handlers, then lets the device boot if a boot time is set. It next runs Update (boot entry,
 * polls, transfer), and runs it again after each success when --stay is given. At the end it
 * removes the link and then hangs up the line. The handlers share gLink and gStatus with this main
 * flow, so an unplug by signal removes the same link and exits with the status of the last update.
 * failedOnce belongs to RunPlugged and lasts across updates.
 */
#include "plug.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "device.h"
#include "xmodem_receiver.h"

namespace devsim {
namespace {

// For the signal handlers: the link to remove and the status to leave with.
char gLink[4096] = {};
// Starts as hung up, so a signal that arrives before any update has completed exits with 3.
volatile sig_atomic_t gStatus = kExitHungUp;

// An empty gLink means no link was made, or the link has already been removed.
void Unplug() {
    if (gLink[0] != '\0') ::unlink(gLink);
}

// Uses only unlink and _exit, so it can run inside a signal handler.
void OnUnplugSignal(int) {
    Unplug();
    _exit(gStatus);
}

void OnUnplugAlarm(int) {
    Unplug();
    static const char kMessage[] = "device-sim: timed out\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(kExitTimedOut);
}

// While booting the device takes bytes and answers nothing.
void Boot(PtyLine& line, int bootTimeMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bootTimeMs);
    int ignored = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Each read waits for the time that is left, so the boot phase ends at its deadline
        // however much traffic comes in.
        if (left.count() <= 0) break;
        if (line.ReadByte(static_cast<int>(left.count())) >= 0) ++ignored;
    }
    std::fprintf(stderr, "device-sim: booted after %d ms, %d byte(s) ignored meanwhile\n",
                 bootTimeMs, ignored);
}

// The options of a transfer without faults: what is not a fault is kept.
Options WithoutFaults(const Options& options) {
    // A default-built Options has every fault turned off. Besides the fields copied here, the
    // probe reply, poll count and rxCmd also fall back to their defaults, but the caller passes
    // this copy only to ReceiveImage.
    Options clean;
    clean.outPath = options.outPath;
    clean.lineRate = options.lineRate;
    clean.answerLatencyMs = options.answerLatencyMs;
    clean.timeoutSec = options.timeoutSec;
    clean.plug = options.plug;
    return clean;
}

// One update: bootloader entry, polls, transfer; with --fail-once a failed first transfer is
// followed by a second from the bootloader, which the device never left.
int Update(PtyLine& line, const Options& options, bool& failedOnce) {
    AwaitBootEntry(line, options);
    for (;;) {
        if (!AwaitPolls(line, options)) return kExitTimedOut;
        Options transfer = options;
        // On the first transfer under --fail-once, any fault the user named is kept. When none was
        // named, the transfer is cancelled at block 1 so that it surely fails.
        if (options.plug.failOnce && !failedOnce) {
            const bool faultNamed = options.cancelAt > 0 || options.nakAlways ||
                                    options.nakBlock > 0 || options.hangupAt > 0 ||
                                    options.nakEot || options.silent;
            if (!faultNamed) {
                transfer.cancelAt = 1;  // no fault was named: refuse the first block
            }
        } else if (options.plug.failOnce) {
            transfer = WithoutFaults(options);
        }
        const int status = ReceiveImage(line, transfer);
        // The loop ends on success, without --fail-once, after the retry, or on a hang-up, since
        // the line is gone. For example, a first cancel (status 2) sets failedOnce and loops back
        // to the polls, with no new boot entry.
        if (status == kExitOk || !options.plug.failOnce || failedOnce || status == kExitHungUp) {
            return status;
        }
        failedOnce = true;
        std::fprintf(stderr, "device-sim: transfer failed once, staying in the bootloader\n");
    }
}

}  // namespace

const char kPlugUsage[] =
    "Plugging in and out (for the station):\n"
    "  --link PATH           PATH points at the pseudo-terminal while the device is plugged\n"
    "                        in; removed when it is unplugged (exit, SIGTERM, SIGINT)\n"
    "  --boot-time MS        answer no probe in the first MS milliseconds after plug-in\n"
    "  --fail-once           the first transfer fails (its fault options, or CAN CAN at\n"
    "                        block 1); the device stays in its bootloader and takes the next\n"
    "                        one without faults\n"
    "  --stay                after a completed update, stay plugged in and answer probes\n"
    "                        again until unplugged (SIGTERM)\n";

// For any other argument this returns false and leaves tookValue and ok unchanged, so the main
// parser goes on.
bool ParsePlugOption(const std::string& arg, const char* value, PlugOptions& plug, bool& tookValue,
                     bool& ok) {
    if (arg == "--fail-once") {
        plug.failOnce = true;
    } else if (arg == "--stay") {
        plug.stay = true;
    } else if (arg == "--link") {
        tookValue = true;
        ok = value != nullptr && *value != '\0';
        if (ok) plug.link = value;
    } else if (arg == "--boot-time") {
        tookValue = true;
        char* end = nullptr;
        const long parsed = value != nullptr ? std::strtol(value, &end, 10) : -1;
        // Uses the same rule as ToInt in options.cpp: a whole decimal from 0 to 1000000.
        ok = value != nullptr && end != value && *end == '\0' && parsed >= 0 && parsed <= 1'000'000;
        if (ok) plug.bootTimeMs = static_cast<int>(parsed);
    } else {
        return false;
    }
    return true;
}

int RunPlugged(PtyLine& line, const Options& options) {
    const PlugOptions& plug = options.plug;
    if (!plug.link.empty()) {
        // The handlers can use only the fixed gLink buffer, so the path must fit in it together
        // with its terminator.
        if (plug.link.size() >= sizeof gLink) {
            std::fprintf(stderr, "device-sim: link path too long\n");
            return kExitSetup;
        }
        std::error_code error;
        // A leftover entry at the path is removed first. create_symlink resets error, so only the
        // link's creation decides whether setup fails.
        std::filesystem::remove(plug.link, error);
        std::filesystem::create_symlink(line.SlavePath(), plug.link, error);
        if (error) {
            std::fprintf(stderr, "device-sim: cannot make the link %s: %s\n", plug.link.c_str(),
                         error.message().c_str());
            return kExitSetup;
        }
        // gLink is filled only after the link exists, so the handlers never unlink a path this run
        // did not create.
        std::strcpy(gLink, plug.link.c_str());
    }
    signal(SIGTERM, OnUnplugSignal);
    signal(SIGINT, OnUnplugSignal);
    // The alarm itself is set in main; this handler replaces main's so that a timeout also removes
    // the link.
    if (options.timeoutSec > 0) signal(SIGALRM, OnUnplugAlarm);
    std::fprintf(stderr, "device-sim: plugged in%s%s\n", plug.link.empty() ? "" : " as ",
                 plug.link.c_str());

    if (plug.bootTimeMs > 0) Boot(line, plug.bootTimeMs);
    bool failedOnce = false;
    int status = Update(line, options, failedOnce);
    // A signal can report only success or a hang-up, while the function still returns the real
    // status.
    gStatus = status == kExitOk ? kExitOk : kExitHungUp;
    // If the first update under --fail-once succeeded even with a fault, failedOnce is still
    // false, so the next update tries to fail again.
    while (plug.stay && status == kExitOk) {
        // The new firmware runs: it answers probes again; a further update is taken as well
        // (the tests check that none comes).
        std::fprintf(stderr, "device-sim: updated, staying plugged in\n");
        status = Update(line, options, failedOnce);
        gStatus = status == kExitOk ? kExitOk : kExitHungUp;
    }
    // Unplugged: the name goes first, then the line (the station sees both).
    Unplug();
    // Clearing gLink stops a late signal handler from unlinking the path a second time.
    gLink[0] = '\0';
    line.HangUp();
    return status;
}

}  // namespace devsim
