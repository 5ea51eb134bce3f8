// device-sim: a simulated Quenmar device on a pseudo-terminal, for tests, benchmarks and demos.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "device.h"
#include "options.h"
#include "plug.h"
#include "pty_line.h"
#include "rx_relay.h"

namespace {

void OnAlarm(int) {
    static const char kMessage[] = "device-sim: timed out\n";
    if (const pid_t child = devsim::gRelayChild.load(); child > 0) kill(child, SIGTERM);
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    _exit(devsim::kExitTimedOut);
}

}  // namespace

int main(int argc, char** argv) {
    devsim::Options options;
    switch (devsim::ParseOptions(argc, argv, options)) {
        case devsim::ParseOutcome::Run:
            break;
        case devsim::ParseOutcome::Done:
            return devsim::kExitOk;
        case devsim::ParseOutcome::UsageError:
            return devsim::kExitSetup;  // 2 already means "cancelled"
    }
    signal(SIGPIPE, SIG_IGN);
    if (options.timeoutSec > 0) {
        signal(SIGALRM, OnAlarm);
        alarm(static_cast<unsigned>(options.timeoutSec));
    }
    try {
        devsim::PtyLine line(options.lineRate, std::chrono::milliseconds(options.answerLatencyMs));
        std::printf("%s\n", line.SlavePath().c_str());
        std::fflush(stdout);
        if (options.plug.Any()) return devsim::RunPlugged(line, options);
        return devsim::RunDevice(line, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "device-sim: %s\n", error.what());
        return devsim::kExitSetup;
    }
}
