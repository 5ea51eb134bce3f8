#include "engine/stop_signals.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quenmar::engine {
namespace {

std::atomic<int> gSignal{0};
std::atomic<int> gCount{0};
std::atomic<bool> gStop{false};
int gPipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

#ifndef _WIN32
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
    gCount.fetch_add(1);
    gStop.store(true);
    const int saved = errno;
    const char byte = 1;
    (void)!write(gPipe[1], &byte, 1);
    errno = saved;
}
#endif

}  // namespace

StopSignals::StopSignals() {
#ifndef _WIN32
    if (pipe(gPipe) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    for (int fd : gPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the serial line and the HTTP client go on where they were
    for (int s : kStopSignals) sigaction(s, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
#endif
}

StopSignals::~StopSignals() {
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kStopSignals) sigaction(s, &action, nullptr);
    for (int& fd : gPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
#endif
}

int StopSignals::Received() {
    return gSignal.load();
}
int StopSignals::Count() {
    return gCount.load();
}
const std::atomic<bool>& StopSignals::Flag() {
    return gStop;
}
int StopSignals::Fd() {
    return gPipe[0];
}

int StopSignals::WaitBeyond(int seen, std::chrono::milliseconds timeout) {
#ifndef _WIN32
    if (gCount.load() <= seen && gPipe[0] >= 0) {
        pollfd p{gPipe[0], POLLIN, 0};
        poll(&p, 1, static_cast<int>(timeout.count()));
    }
    char buffer[16];
    while (gPipe[0] >= 0 && read(gPipe[0], buffer, sizeof buffer) > 0) {
    }
#else
    (void)seen;
    (void)timeout;
#endif
    return gCount.load();
}

const char* StopSignals::Name(int signal) {
#ifndef _WIN32
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGHUP) return "SIGHUP";
#endif
    (void)signal;
    return "a signal";
}

}  // namespace quenmar::engine
