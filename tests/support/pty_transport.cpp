/*
 * Implements the XMODEM sender's byte transport on a serial device node. The constructor opens the
 * node and puts it in raw mode at 115200 baud, Write loops until all bytes are out, and ReadByte
 * waits for one byte with poll. WriteText and ReadUntil build on those two for the text exchanges
 * around a transfer.
 */
#include "support/pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quenmar::boot::testing {

using Clock = std::chrono::steady_clock;

PtyTransport::PtyTransport(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios mode{};
    // When the attributes cannot be read, the line is left in its current mode.
    if (tcgetattr(fd_, &mode) == 0) {
        cfmakeraw(&mode);
        cfsetispeed(&mode, B115200);
        cfsetospeed(&mode, B115200);
        // CLOCAL ignores the modem control lines and CREAD enables the receiver.
        mode.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &mode);
    }
}

PtyTransport::~PtyTransport() {
    if (fd_ >= 0) close(fd_);
}

int PtyTransport::Write(const std::uint8_t* data, int count) {
    int done = 0;
    while (done < count) {
        const ssize_t wrote = write(fd_, data + done, static_cast<std::size_t>(count - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // A partial write reports the bytes that went out; -1 is returned only when none did.
            return done > 0 ? done : -1;
        }
        done += static_cast<int>(wrote);
    }
    return done;
}

int PtyTransport::ReadByte(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up, so a remainder under one millisecond still waits instead of polling with 0
        // in a tight loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        if (p.revents & POLLIN) {
            std::uint8_t byte = 0;
            const ssize_t got = read(fd_, &byte, 1);
            if (got == 1) return byte;
            if (got < 0 && errno == EINTR) continue;
        }
        // Reached when poll reports only a hang-up or an error, or when read gives end of file.
        std::this_thread::sleep_until(deadline);  // hung up: nothing will come
        return -1;
    }
}

bool PtyTransport::WriteText(std::string_view text) {
    const int count = static_cast<int>(text.size());
    return Write(reinterpret_cast<const std::uint8_t*>(text.data()), count) == count;
}

std::string PtyTransport::ReadUntil(char last, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::string received;
    while (Clock::now() < deadline) {
        const int byte =
            ReadByte(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (byte < 0) break;
        received.push_back(static_cast<char>(byte));
        // The terminating byte is kept at the end of the result.
        if (byte == static_cast<unsigned char>(last)) break;
    }
    return received;
}

}  // namespace quenmar::boot::testing
