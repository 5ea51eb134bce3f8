/*
 * Wraps an openpty pair whose master the test drives. Writes retry until every byte is out, reads
 * wait on poll up to a deadline, and Poll drains the master into a buffer without waiting. Unplug
 * and ReleaseSlave set each descriptor to -1 after closing it, so later calls and the destructor
 * never close it twice.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

Pty::Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    path_ = name;
    // Non-blocking, so Poll stops at an empty queue instead of waiting, and Write gets EAGAIN when
    // the queue is full.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    Unplug();
}

void Pty::Unplug() {
    ReleaseSlave();
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void Pty::ReleaseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

void Pty::Write(const std::string& bytes) const {
    if (master_ < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("write to the pty master failed");
        } else {
            // The queue is full or the call was interrupted: waits up to 100 ms for room, then
            // tries again.
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds timeout) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (master_ >= 0 && got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        // A time-out or an error goes back to the top of the loop, where the deadline check ends
        // it.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

void Pty::Poll() {
    char chunk[512];
    ssize_t got;
    // Ends when read gives 0, or -1 with EAGAIN once nothing is queued.
    while ((got = read(master_, chunk, sizeof chunk)) > 0)
        received_.append(chunk, static_cast<std::size_t>(got));
}

int Pty::InputWaiting() const {
    int waiting = 0;
    // Counts the bytes queued on the slave's input; the ioctl fails, giving -1, once the slave is
    // closed.
    return ioctl(slave_, FIONREAD, &waiting) == 0 ? waiting : -1;
}
