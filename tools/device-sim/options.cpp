/*
 * Turns the command line into Options in a single pass. Each argument is offered first to the plug
 * parser, then matched against the flags, the text-valued options and the table of whole-number
 * options. An option that takes a value consumes the following argument. Parsing stops at the
 * first problem, with a message on standard error, and --help or --version end it after printing.
 * When an option is given twice, the later value wins.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plug.h"
#include "version/version.h"

namespace devsim {
namespace {

// The exit statuses listed here have the same numbers as ExitCode in device.h; the plug options'
// text is printed right after this.
const char kUsage[] =
    "usage: device-sim [options]\n"
    "Opens a pseudo-terminal, prints the slave's path on the first line of standard output and\n"
    "plays the device on it. Exit status: 0 image received, 1 usage or setup error, 2 cancelled,\n"
    "3 hung up, 4 timed out, 5 protocol error, 6 external receiver failed.\n"
    "  -h, --help            show this text\n"
    "  --version             show the version\n"
    "  --out PATH            write the received image to PATH\n"
    "  --junk                send junk bytes before the probe reply\n"
    "  --no-probe-answer     ignore the probe\n"
    "  --polls-before-c N    \"TE\" polls before the bootloader sends \"C\" (default 1)\n"
    "  --c-after MS          the bootloader sends \"C\" MS after the entry, polled or not\n"
    "  --never-c             never send \"C\"\n"
    "  --nak-block K         refuse block K once\n"
    "  --nak-always          refuse every block\n"
    "  --nak-eot             refuse the first EOT\n"
    "  --extra-ack-after K   send one more ACK after the ACK of block K\n"
    "  --extra-ack-delay MS  how long after block K's ACK the extra one goes (default 3)\n"
    "  --double-ack MS       send every block's ACK a second time MS milliseconds later\n"
    "  --ignore-first-copy K take no notice of the first copy of block K (no answer; wait\n"
    "                        for it to come again, as after a frame lost on the line)\n"
    "  --lose-byte K         one data byte of block K's first copy is lost on the line\n"
    "  --noise-ack MS        with --lose-byte: line noise sends a 0x06 MS after the loss\n"
    "  --noise-byte B        line noise: byte B (0-255) right after the ACK of every block\n"
    "  --late-acks K         answer the first copy of block K with two ACKs and, once it\n"
    "                        comes again, send four more ACKs 4 s apart after its answer\n"
    "                        (late answers trickling in while the sender waits before EOT;\n"
    "                        K is normally the last block)\n"
    "  --cancel-at K         answer block K with CAN CAN\n"
    "  --hangup-at K         drop the line on receiving block K\n"
    "  --silent              never answer, only record the blocks\n"
    "  --ack-delay MS        wait MS milliseconds before each ACK\n"
    "  --answer-delay MS     wait MS milliseconds before each answer (ACK or NAK)\n"
    "  --first-answer-delay MS  wait MS more before the first answer (as a flash erase)\n"
    "  --answer-from K       take blocks before K without answering, answer from block K on\n"
    "  --stale-ack           on a block sent again, send an ACK (as if late, for the block\n"
    "                        before) ahead of the answer\n"
    "  --probe-reply TEXT    answer the probe with TEXT instead of \"##%\"\n"
    "  --answer-latency MS   hold every answer MS milliseconds, as a USB serial adapter's\n"
    "                        latency timer does (16 ms by default on common chips)\n"
    "  --line-rate           take bytes at 115200 baud 8N1 speed (86.8 us per byte)\n"
    "  --rx-cmd CMD          run CMD (e.g. \"rx -c out.bin\") on pipes for the bootloader phase\n"
    "  --timeout S           exit with status 4 after S seconds\n";

// Accepts only a whole decimal number from 0 to 1000000. "" fails the end == text check, "12x"
// fails the *end check and "-5" fails the range check. Because strtol skips leading white space
// and takes a sign, " +7" is accepted as 7. The upper bound also keeps the cast to int in range.
bool ToInt(const char* text, int& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < 0 || parsed > 1'000'000) return false;
    value = static_cast<int>(parsed);
    return true;
}

// Returns the outcome so that callers can write return UsageError(...).
ParseOutcome UsageError(const std::string& problem) {
    std::fprintf(stderr, "device-sim: %s; try --help\n", problem.c_str());
    return ParseOutcome::UsageError;
}

}  // namespace

ParseOutcome ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Any following argument counts as a value, even one that looks like an option: "--out
        // --junk" writes the image to a file named "--junk".
        const bool hasValue = i + 1 < argc;
        const char* value = hasValue ? argv[i + 1] : nullptr;
        bool ok = true;
        bool tookValue = false;
        // Plug options are tried first, and ParsePlugOption sets tookValue and ok itself for the
        // ones that take a value.
        if (ParsePlugOption(std::string(arg), value, options.plug, tookValue, ok)) {
            // taken
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kPlugUsage, stdout);
            return ParseOutcome::Done;
        } else if (arg == "--version") {
            std::printf("device-sim %s\n", quenmar::kVersion);
            return ParseOutcome::Done;
        } else if (arg == "--junk")
            options.junk = true;
        else if (arg == "--no-probe-answer")
            options.noProbeAnswer = true;
        else if (arg == "--never-c")
            options.neverC = true;
        else if (arg == "--nak-always")
            options.nakAlways = true;
        else if (arg == "--nak-eot")
            options.nakEot = true;
        else if (arg == "--silent")
            options.silent = true;
        else if (arg == "--stale-ack")
            options.staleAck = true;
        else if (arg == "--line-rate")
            options.lineRate = true;
        else if (arg == "--out") {
            ok = hasValue;
            tookValue = true;
            if (ok) options.outPath = value;
        } else if (arg == "--probe-reply") {
            ok = hasValue;
            tookValue = true;
            if (ok) options.probeReply = value;
        } else if (arg == "--rx-cmd") {
            ok = hasValue;
            tookValue = true;
            if (ok) options.rxCmd = value;
        } else {
            // Every whole-number option is found here; anything not in this chain leaves target
            // null.
            int* target = arg == "--nak-block"            ? &options.nakBlock
                          : arg == "--cancel-at"          ? &options.cancelAt
                          : arg == "--hangup-at"          ? &options.hangupAt
                          : arg == "--polls-before-c"     ? &options.pollsBeforeC
                          : arg == "--c-after"            ? &options.cAfterMs
                          : arg == "--ack-delay"          ? &options.ackDelayMs
                          : arg == "--answer-delay"       ? &options.answerDelayMs
                          : arg == "--first-answer-delay" ? &options.firstAnswerDelayMs
                          : arg == "--answer-from"        ? &options.answerFrom
                          : arg == "--answer-latency"     ? &options.answerLatencyMs
                          : arg == "--timeout"            ? &options.timeoutSec
                          : arg == "--extra-ack-after"    ? &options.extraAckAfter
                          : arg == "--double-ack"         ? &options.doubleAckMs
                          : arg == "--ignore-first-copy"  ? &options.ignoreFirstCopy
                          : arg == "--extra-ack-delay"    ? &options.extraAckDelayMs
                          : arg == "--lose-byte"          ? &options.loseByte
                          : arg == "--noise-ack"          ? &options.noiseAckMs
                          : arg == "--noise-byte"         ? &options.noiseByte
                          : arg == "--late-acks"          ? &options.lateAcks
                                                          : nullptr;
            if (target == nullptr) {
                // An argument longer than one character that starts with '-' is reported as an
                // unknown option; a bare "-" or a word without a dash is reported as an unexpected
                // argument.
                return UsageError(arg.size() > 1 && arg[0] == '-'
                                      ? "unknown option " + std::string(arg)
                                      : "unexpected argument " + std::string(arg));
            }
            ok = hasValue && ToInt(value, *target);
            tookValue = true;
        }
        // hasValue chooses the message: a missing value, or a value that ToInt (or the plug
        // parser) rejected.
        if (!ok) {
            return UsageError(
                "option " + std::string(arg) +
                (hasValue ? " needs a whole number from 0 to 1000000" : " needs a value"));
        }
        // Skips the argument that was consumed as this option's value.
        if (tookValue) ++i;
    }
    // ToInt allows up to 1000000, so the byte range can only be checked here. The default of -1
    // means off and passes this check.
    if (options.noiseByte > 255) return UsageError("option --noise-byte needs a byte, 0 to 255");
    return ParseOutcome::Run;
}

}  // namespace devsim
