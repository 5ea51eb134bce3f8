// Command line of the device simulator.
#pragma once

#include <string>

#include "plug_options.h"

namespace devsim {

struct Options {
    std::string outPath;         // --out PATH: where the received image is written
    PlugOptions plug;            // --link, --boot-time, --fail-once, --stay (plug.h)
    bool junk = false;           // --junk: bytes before the probe reply
    int nakBlock = 0;            // --nak-block K: refuse the first copy of block K (1-based)
    bool nakAlways = false;      // --nak-always: refuse every block
    int cancelAt = 0;            // --cancel-at K: answer block K with CAN CAN and stop
    bool noProbeAnswer = false;  // --no-probe-answer
    bool neverC = false;         // --never-c: enter the bootloader but never request data
    int pollsBeforeC = 1;        // --polls-before-c N: "TE" polls before "C" (0: at once)
    int cAfterMs = 0;            // --c-after MS: "C" MS after the entry, whatever the polls
    bool silent = false;         // --silent: never answer a block or EOT, only record
    int ackDelayMs = 0;          // --ack-delay MS: pause before every ACK
    int answerDelayMs = 0;       // --answer-delay MS: pause before every answer (ACK or NAK)
    int firstAnswerDelayMs = 0;  // --first-answer-delay MS: extra pause before the first answer
    int answerFrom = 0;          // --answer-from K: blocks before K get no answer (still taken)
    bool staleAck = false;       // --stale-ack: an extra ACK before answering a block sent again
    std::string probeReply = "##%";  // --probe-reply TEXT: bytes sent in answer to the probe
    int answerLatencyMs = 0;         // --answer-latency MS: hold every answer MS (adapter timer)
    bool lineRate = false;           // --line-rate: take bytes at 115200 baud 8N1 speed
    int hangupAt = 0;                // --hangup-at K: drop the line on receiving block K
    bool nakEot = false;             // --nak-eot: refuse the first EOT
    int extraAckAfter = 0;           // --extra-ack-after K: one more ACK after block K's
    int extraAckDelayMs = 3;         // --extra-ack-delay MS: how long after (default 3 ms)
    int doubleAckMs = -1;            // --double-ack MS: every block's ACK again MS later (-1: off)
    int ignoreFirstCopy = 0;  // --ignore-first-copy K: take no notice of block K's first copy
    int loseByte = 0;         // --lose-byte K: one data byte of block K's first copy lost
    int noiseAckMs = -1;      // --noise-ack MS: with --lose-byte, a noise 0x06 MS after the loss
    int noiseByte = -1;       // --noise-byte B: a noise byte B after each ACK of the transfer
    int lateAcks = 0;         // --late-acks K: block K's first copy ACKed twice, then late ACKs
                              // every few seconds once it comes again
    std::string rxCmd;        // --rx-cmd CMD: hand the bootloader phase to CMD on pipes
    int timeoutSec = 0;       // --timeout S: give up after S seconds in all (0: never)
};

enum class ParseOutcome {
    Run,         // options filled in: play the device
    Done,        // --help or --version printed on standard output: exit 0
    UsageError,  // the problem and "try --help" printed on standard error: exit kExitSetup
};

// Parses argv into options.
ParseOutcome ParseOptions(int argc, char** argv, Options& options);

}  // namespace devsim
