#include "engine/stop_signals.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#else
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
struct sigaction gBefore[3];  // the dispositions found, given back at the end
bool gTaken[3] = {};          // whether the handler was installed for kStopSignals[i]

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
#else
// Windows has no signals for a console program: Ctrl-C, Ctrl-Break and the console's close
// (or the session's end) reach a handler that the system runs on a thread of its own. They are
// counted as SIGINT, SIGBREAK and SIGTERM, so exit statuses and messages read as on Linux.
std::mutex gMutex;
std::condition_variable gWake;
HANDLE gEnded = nullptr;  // set when the program's StopSignals ends

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        int none = 0;
        gSignal.compare_exchange_strong(none, signal);
        gCount.fetch_add(1);
        gStop.store(true);
    }
    gWake.notify_all();
    // After a close, log-off or shut-down the system ends the process as soon as this returns:
    // hold it until the runs have stopped (CAN CAN sent, the device told), within the few
    // seconds the system grants.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(gEnded, 4500);
    return TRUE;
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
    // A fresh start: a fleet's child (a fork of a parent that has its own) counts only its own.
    gSignal.store(0);
    gCount.store(0);
    gStop.store(false);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the serial line and the HTTP client go on where they were
    for (int i = 0; i < 3; ++i) {
        const int s = kStopSignals[i];
        sigaction(s, nullptr, &gBefore[i]);
        // SIGINT or SIGHUP ignored when the program started was ignored on purpose, and stays
        // so: a shell ignores SIGINT in a script's background jobs, so that a Ctrl-C at the
        // terminal ends the script and not the stations it left running, and nohup ignores
        // SIGHUP so that a logout does not end the run. SIGTERM always stops.
        gTaken[i] = s == SIGTERM || gBefore[i].sa_handler != SIG_IGN;
        if (gTaken[i]) sigaction(s, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
#else
    gEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gEnded == nullptr || !SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
        throw std::runtime_error("cannot watch the console's Ctrl-C: error " + std::to_string(GetLastError()));
#endif
}

StopSignals::~StopSignals() {
#ifndef _WIN32
    for (int i = 0; i < 3; ++i) {
        if (gTaken[i]) sigaction(kStopSignals[i], &gBefore[i], nullptr);
        gTaken[i] = false;
    }
    for (int& fd : gPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
#else
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    SetEvent(gEnded);  // a handler held after a close lets the process end now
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
    std::unique_lock<std::mutex> lock(gMutex);
    gWake.wait_for(lock, timeout, [seen] { return gCount.load() > seen; });
#endif
    return gCount.load();
}

const char* StopSignals::Name(int signal) {
#ifndef _WIN32
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGHUP) return "SIGHUP";
#else
    if (signal == SIGINT) return "Ctrl-C";
    if (signal == SIGBREAK) return "Ctrl-Break";
    if (signal == SIGTERM) return "the console's close";
#endif
    (void)signal;
    return "a signal";
}

}  // namespace quenmar::engine
