/*
 * Wraps a pseudo-terminal pair. The device talks through the master, and the process keeps its own
 * slave descriptor open in raw mode. Fill reads input in chunks into a queue of bytes stamped with
 * their arrival time, and ReadByte takes them out one by one. With lineRate set, ReadByte and
 * Write sleep so that each direction passes no more than one byte per kByteTime, and each
 * direction keeps its own line-free time. Write also waits out the answer latency before sending.
 * After HangUp, reads return -1 and writes return false.
 */
#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace devsim {
namespace {

// errno is read here, so this must be called right after the call that failed.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyLine::PtyLine(bool lineRate, std::chrono::milliseconds answerLatency)
    : lineRate_(lineRate), answerLatency_(answerLatency) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) Fail("posix_openpt");
    if (grantpt(master_) != 0) Fail("grantpt");
    if (unlockpt(master_) != 0) Fail("unlockpt");
    const char* name = ptsname(master_);
    if (name == nullptr) Fail("ptsname");
    slavePath_ = name;
    // The slave is opened and kept, so the raw settings below are in place before any client opens
    // the path.
    slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) Fail("open " + slavePath_);
    termios mode{};
    if (tcgetattr(slave_, &mode) != 0) Fail("tcgetattr");
    cfmakeraw(&mode);
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    mode.c_cflag |= CLOCAL | CREAD;
    // A blocking read on the slave returns as soon as one byte is there, with no inter-byte timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &mode) != 0) Fail("tcsetattr");
}

PtyLine::~PtyLine() {
    HangUp();
}

void PtyLine::HangUp() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    // Setting -1 marks the descriptors closed, so a second call, as from the destructor after
    // RunPlugged, closes nothing.
    slave_ = master_ = -1;
}

bool PtyLine::Fill(int timeoutMs) {
    if (!input_.empty()) return true;
    if (master_ < 0) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Rounding up turns 0.4 ms left into a 1 ms poll instead of 0 ms, which would spin; a
        // deadline already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{master_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        std::uint8_t chunk[4096];
        const ssize_t got = read(master_, chunk, sizeof chunk);
        if (got > 0) {
            const Clock::time_point now = Clock::now();
            // All bytes from one read share one arrival time; ReadByte spaces them out when
            // lineRate is set.
            for (ssize_t i = 0; i < got; ++i) input_.push_back({chunk[i], now});
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        // EIO while no client has the slave open cannot happen (we hold a slave descriptor);
        // anything else: wait out the time-out rather than spin.
        std::this_thread::sleep_until(deadline);
        return false;
    }
}

int PtyLine::ReadByte(int timeoutMs) {
    if (input_.empty() && !Fill(timeoutMs)) return -1;
    const Received next = input_.front();
    input_.pop_front();
    if (lineRate_) {
        // The byte is complete only one character time after the line was free for it.
        inputLineFree_ = std::max(next.arrival, inputLineFree_) + kByteTime;
        std::this_thread::sleep_until(inputLineFree_);
    }
    return next.byte;
}

bool PtyLine::Write(const void* data, std::size_t count) {
    // The latency is paid once per Write call, however many bytes it sends.
    if (answerLatency_.count() > 0) std::this_thread::sleep_for(answerLatency_);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        if (master_ < 0) return false;
        // A partial write sends only part of the data; the loop sends the rest.
        const ssize_t wrote = write(master_, bytes + done, count - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (lineRate_) {
        // Sending 4 bytes while the line is free makes Write return 4·T later; if earlier output
        // is still leaving, the 4·T starts when that output ends.
        outputLineFree_ =
            std::max(Clock::now(), outputLineFree_) + kByteTime * static_cast<long long>(count);
        std::this_thread::sleep_until(outputLineFree_);
    }
    return true;
}

// Checks every 10 ms how many bytes wait unread on the slave. It returns after two empty checks in
// a row, at maxWait, or when the ioctl fails. For example, the counts 0, 5, 0, 0 end the wait
// after the fourth check.
void PtyLine::WaitDrained(std::chrono::milliseconds maxWait) {
    if (slave_ < 0) return;
    const Clock::time_point deadline = Clock::now() + maxWait;
    int emptyChecks = 0;
    while (Clock::now() < deadline && emptyChecks < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int waiting = 0;
        if (ioctl(slave_, FIONREAD, &waiting) != 0) return;
        emptyChecks = waiting == 0 ? emptyChecks + 1 : 0;
    }
}

}  // namespace devsim
