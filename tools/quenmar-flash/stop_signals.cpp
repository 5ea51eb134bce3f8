/*
 * Makes the first SIGINT or SIGTERM into one stop request handed to the Qt event loop. The handler
 * records the signal, raises the flag and writes a byte to a pipe. A notifier on the pipe's read
 * end drains it, turns itself off and calls onStop with the signal's number. The destructor
 * restores the default actions before closing the pipe.
 */
#include "stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Stays 0 until the first signal, which is how the handler tells a first signal from a later one.
std::atomic<int> gSignal{0};
std::atomic<bool> gStop{false};
int gPipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

void OnSignal(int signal) {
    int none = 0;
    // Only the first signal stores its number; a later one exits at once with 128 + its number,
    // such as 130 for SIGINT.
    if (!gSignal.compare_exchange_strong(none, signal)) _exit(128 + signal);  // the second one
    gStop.store(true);
    // errno is restored so the interrupted code still sees its own value after the write.
    const int saved = errno;
    const char byte = 1;
    (void)!write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    if (pipe(gPipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int fd : gPipe) {
        // Non-blocking ends keep the handler's write and the drain loop from ever waiting.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        while (read(gPipe[0], buffer, sizeof buffer) > 0) {
        }
        notifier_->setEnabled(false);  // one stop request is all there is
        if (onStop) onStop(gSignal.load());
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the serial line and the HTTP client go on where they were
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

StopSignals::~StopSignals() {
    // The default actions return before the pipe closes, so a late signal never writes to a closed
    // descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    for (int& fd : gPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

int StopSignals::Received() { return gSignal.load(); }

const std::atomic<bool>& StopSignals::Flag() { return gStop; }
