// TSerialLine over termios, poll and the modem-line ioctls.
//
// The device stays in non-blocking mode for its whole life: the open must not wait for
// modem lines, Receive must never wait, and the blocking write is a poll loop with its
// own time-out. A self-pipe joins every poll, so Connect and Close can end the waits
// of other threads before they take the line's exclusive lock.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "serial/baud_rate.h"
#include "serial/line_lock.h"
#include "serial/low_latency.h"
#include "serial/serial_line.h"
#include "serial/termios_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDrainPollInterval{2};

// A pseudo-terminal has no modem lines and answers their ioctls with one of these.
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

// A pseudo-terminal (either side, Unix 98 or the old kind) hands written bytes to the other side
// at once: its output queue is always empty, so there is nothing to drain.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned int m = major(st.st_rdev);
    return (m >= 128 && m <= 143) || m == 2 || m == 3;
}

void SetModemLines(int fd, bool on) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    // Failure is ignored: NoModemLines devices have nothing to set, and a line that
    // refuses otherwise still carries data.
    (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);
}

TOpenError OpenErrorFrom(int error) {
    TOpenError result{TOpenCause::Other, std::generic_category().message(error)};
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:  // a tty node whose hardware has gone
        case ENOTDIR:
            result.Cause = TOpenCause::NotFound;
            break;
        case EACCES:
        case EPERM:
            result.Cause = TOpenCause::PermissionDenied;
            break;
        case EBUSY:        // another opener set TIOCEXCL
        case EWOULDBLOCK:  // another line holds the flock
            result.Cause = TOpenCause::Busy;
            break;
        case ENOTTY:  // opened, but no terminal: a file, /dev/null
        case EISDIR:
            result.Cause = TOpenCause::NotSerialDevice;
            break;
        default:
            break;
    }
    return result;
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// True when the line reports a hang-up or an error at once (no wait).
bool HungUp(int f) {
    pollfd p{f, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SleepUntil(Clock::time_point deadline) {
    std::this_thread::sleep_until(deadline);
}

}  // namespace

struct TSerialLine::TImpl {
    TLineLock lock;
    std::atomic<int> fd{-1};
    int wakeRead = -1;
    int wakeWrite = -1;
    std::mutex writeMutex;         // one writer at a time, so two writes never interleave
    mutable std::mutex nameMutex;  // guards device and lastError
    std::string device;
    TOpenError lastError;
    // Set with fd under the exclusive lock, read under the shared one.
    bool pseudoTerminal = false;
    std::atomic<int> baud{0};  // the configured rate; 0 before Configure
    std::atomic<bool> gone{false};  // the device went away from the open line

    TImpl() {
        int fds[2];
        if (pipe(fds) == 0) {
            for (int f : fds) {
                fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
                fcntl(f, F_SETFD, FD_CLOEXEC);
            }
            wakeRead = fds[0];
            wakeWrite = fds[1];
        }
    }
    ~TImpl() {
        if (wakeRead >= 0) ::close(wakeRead);
        if (wakeWrite >= 0) ::close(wakeWrite);
    }

    // Ends the waits of CanRead and SendBuffer in other threads. Called before taking
    // the exclusive lock; DrainWake under it clears the signal again.
    void WakeWaiters() {
        if (wakeWrite < 0) return;
        char byte = 1;
        (void)!write(wakeWrite, &byte, 1);
    }
    void DrainWake() {
        if (wakeRead < 0) return;
        char buf[64];
        while (read(wakeRead, buf, sizeof buf) > 0) {
        }
    }

    // Waits for events on the device and the wake pipe; returns the device's revents,
    // 0 on time-out, -1 when woken or on a poll failure.
    int Wait(int device, short events, int timeoutMs) {
        pollfd fds[2] = {{device, events, 0}, {wakeRead, POLLIN, 0}};
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int n = poll(fds, 2, RemainingMs(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) return 0;
            if (fds[1].revents != 0) return -1;
            return fds[0].revents;
        }
    }

    // Opens, locks and sets up the device; on success fd holds it. Under the exclusive lock.
    TOpenError Open(const std::string& path);

    // Waits until the output queue is empty and the last byte has left, at most timeoutMs;
    // on time-out discards what is still queued. Waits on the queue with a deadline instead
    // of tcdrain alone, which would wait for ever on a line held up by flow control. Between
    // looks it sleeps for the line time of what is queued (at `baud`; 0: unknown), not less
    // than kDrainPollInterval, so that a block costs a look or two rather than one per 2 ms.
    static int DrainOutput(int f, int timeoutMs, int baud) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int first = -1;
        for (;;) {
            int queued = 0;
            if (ioctl(f, TIOCOUTQ, &queued) != 0) queued = 0;
            if (first < 0) first = std::max(queued, 0);
            if (queued <= 0) break;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                tcflush(f, TCOFLUSH);
                return -1;
            }
            std::chrono::microseconds lineTime = kDrainPollInterval;
            if (baud > 0)
                lineTime = std::max(
                    lineTime,
                    std::chrono::microseconds(static_cast<long long>(queued) * 10'000'000 / baud));
            std::this_thread::sleep_until(std::min(deadline, now + lineTime));
        }
        if (first > 0) tcdrain(f);
        return first;
    }

    // Discards input, and output only while the driver still holds some: tcflush(TCOFLUSH)
    // on a pseudo-terminal would throw away what the other side has not read yet.
    static void DiscardPending(int f) {
        int queued = 0;
        const bool outputQueued = ioctl(f, TIOCOUTQ, &queued) != 0 || queued > 0;
        tcflush(f, outputQueued ? TCIOFLUSH : TCIFLUSH);
    }

    void CloseLocked() {
        gone.store(false);
        int f = fd.load();
        if (f < 0) return;
        DrainOutput(f, kCloseDrainMs, baud.load());
        DiscardPending(f);
        SetModemLines(f, false);
        (void)ioctl(f, TIOCNXCL);  // else the flag outlives us while others hold the tty
        ::close(f);                // releases the flock as well
        fd.store(-1);
    }
};

TSerialLine::TSerialLine() : impl_(std::make_unique<TImpl>()) {}

TSerialLine::~TSerialLine() {
    Close();
}

void TSerialLine::Connect(const std::string& device) {
    impl_->WakeWaiters();
    std::unique_lock lock(impl_->lock);
    impl_->DrainWake();
    impl_->CloseLocked();
    {
        std::lock_guard name(impl_->nameMutex);
        impl_->device = device;
    }
    TOpenError outcome = impl_->Open(device);
    std::lock_guard name(impl_->nameMutex);
    impl_->lastError = std::move(outcome);
}

TOpenError TSerialLine::TImpl::Open(const std::string& path) {
    int f = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return OpenErrorFrom(errno);
    auto fail = [f](int error) {
        (void)ioctl(f, TIOCNXCL);
        ::close(f);
        return OpenErrorFrom(error);
    };
    termios tio{};
    if (tcgetattr(f, &tio) != 0) {
        const int error = errno;
        ::close(f);  // no terminal: TIOCNXCL would not apply
        return OpenErrorFrom(error);
    }
    // TIOCEXCL does not stop a privileged second opener; the advisory lock does, since
    // every line takes it. TIOCEXCL still keeps out programs that do not lock.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(f);
        return OpenErrorFrom(error);
    }
    (void)ioctl(f, TIOCEXCL);
    MakeRaw(tio);
    if (tcsetattr(f, TCSANOW, &tio) != 0) return fail(errno);
    RequestLowLatency(f);
    SetModemLines(f, true);
    // Stale input goes; output only while the driver still holds some, so reopening a
    // pseudo-terminal does not throw away what the last holder wrote and the peer has not read.
    DiscardPending(f);
    pseudoTerminal = IsPseudoTerminal(f);
    baud.store(0);
    fd.store(f);
    return {};
}

void TSerialLine::Configure(int baud, int dataBits, char parity, int stopBitsCode, bool softFlow,
                            bool hardFlow) {
    std::shared_lock lock(impl_->lock);
    int f = impl_->fd.load();
    if (f < 0) return;
    termios tio{};
    if (tcgetattr(f, &tio) != 0) return;
    bool standard =
        ComposeLineSettings(tio, baud, dataBits, parity, stopBitsCode, softFlow, hardFlow);
    if (tcsetattr(f, TCSANOW, &tio) != 0) return;
    if (!standard) (void)SetArbitraryBaudRate(f, baud);
    impl_->baud.store(baud);
}

int TSerialLine::SendBuffer(const void* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    std::shared_lock lock(impl_->lock);
    std::lock_guard writer(impl_->writeMutex);
    int f = impl_->fd.load();
    if (f < 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    int written = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (written < count) {
        ssize_t n = ::write(f, bytes + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        int left = RemainingMs(deadline);
        int events = left > 0 ? impl_->Wait(f, POLLOUT, left) : 0;
        if (events == 0) {
            tcflush(f, TCOFLUSH);  // timed out: the rest is dropped, not sent late
            break;
        }
        if (events < 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    return written;
}

int TSerialLine::SendText(const std::string& text) {
    return SendBuffer(text.data(), static_cast<int>(text.size()));
}

std::string TSerialLine::Receive() {
    std::shared_lock lock(impl_->lock);
    std::string result;
    int f = impl_->fd.load();
    if (f < 0) return result;
    char buf[4096];
    while (result.size() < static_cast<size_t>(kMaxReceiveBytes)) {
        size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxReceiveBytes) - result.size());
        ssize_t n = ::read(f, buf, want);
        if (n > 0) {
            result.append(buf, static_cast<size_t>(n));
            // A short read took all that was waiting: asking again would only say so.
            if (static_cast<size_t>(n) < want) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A removed device gives EIO, ENXIO or ENODEV; a hung-up line (a USB adapter pulled out,
        // a pseudo-terminal whose other side closed) reads as empty, which only a poll tells
        // from a quiet line.
        if (n < 0 ? errno == EIO || errno == ENXIO || errno == ENODEV : n == 0 && HungUp(f))
            impl_->gone.store(true);
        break;  // nothing more waiting (EAGAIN), end of input or a failed device
    }
    return result;
}

bool TSerialLine::CanRead(int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    {
        std::shared_lock lock(impl_->lock);
        int f = impl_->fd.load();
        if (f >= 0) {
            int events = impl_->Wait(f, POLLIN, timeoutMs);
            if (events < 0) return false;  // woken by Connect or Close
            if (events == 0) return false;
            bool failed = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            // Input arrived. Another thread may have read it meanwhile; that is still
            // an arrival, as the reader thread of a port needs to see it.
            if (!failed && (events & POLLIN) != 0) return true;
            int waiting = 0;
            if (ioctl(f, FIONREAD, &waiting) == 0 && waiting > 0) return true;
            // Hung up or failed with nothing left to read: the device is gone. Sit out the
            // time, so that a caller polling in a loop does not spin on a dead device.
            if (failed) impl_->gone.store(true);
        }
    }
    SleepUntil(deadline);
    return false;
}

int TSerialLine::Drain(int timeoutMs) {
    std::shared_lock lock(impl_->lock);
    int f = impl_->fd.load();
    if (f < 0 || impl_->pseudoTerminal) return 0;
    return TImpl::DrainOutput(f, std::max(0, timeoutMs), impl_->baud.load());
}

void TSerialLine::Flush() {
    Drain(kWriteTimeoutMs);
}

void TSerialLine::Purge() {
    std::shared_lock lock(impl_->lock);
    int f = impl_->fd.load();
    if (f >= 0) TImpl::DiscardPending(f);
}

void TSerialLine::Close() {
    if (!impl_) return;
    impl_->WakeWaiters();
    std::unique_lock lock(impl_->lock);
    impl_->DrainWake();
    impl_->CloseLocked();
}

bool TSerialLine::Cts() {
    std::shared_lock lock(impl_->lock);
    int f = impl_->fd.load();
    if (f < 0) return false;
    int bits = 0;
    if (ioctl(f, TIOCMGET, &bits) != 0) return NoModemLines(errno);
    return (bits & TIOCM_CTS) != 0;
}

bool TSerialLine::Gone() const {
    return impl_->gone.load();
}

bool TSerialLine::IsOpen() const {
    return impl_->fd.load() >= 0;
}

std::string TSerialLine::Device() const {
    std::lock_guard name(impl_->nameMutex);
    return impl_->device;
}

TOpenError TSerialLine::LastError() const {
    std::lock_guard name(impl_->nameMutex);
    return impl_->lastError;
}
