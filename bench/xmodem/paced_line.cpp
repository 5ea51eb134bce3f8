#include "paced_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

PacedLine::PacedLine(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios mode{};
    if (tcgetattr(fd_, &mode) == 0) {
        cfmakeraw(&mode);
        cfsetispeed(&mode, B115200);
        cfsetospeed(&mode, B115200);
        tcsetattr(fd_, TCSANOW, &mode);
    }
}

PacedLine::~PacedLine() {
    if (fd_ >= 0) close(fd_);
}

int PacedLine::Write(const std::uint8_t* data, int count) {
    int done = 0;
    while (done < count) {
        const ssize_t wrote = write(fd_, data + done, static_cast<std::size_t>(count - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        done += static_cast<int>(wrote);
    }
    lineFree_ = std::max(Clock::now(), lineFree_) + kByteTime * count;
    std::this_thread::sleep_until(lineFree_);
    return done;
}

int PacedLine::ReadByte(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        std::uint8_t byte = 0;
        if ((p.revents & POLLIN) && read(fd_, &byte, 1) == 1) return byte;
        std::this_thread::sleep_until(deadline);
        return -1;
    }
}

bool PacedLine::WriteText(std::string_view text) {
    const int count = static_cast<int>(text.size());
    return Write(reinterpret_cast<const std::uint8_t*>(text.data()), count) == count;
}

}  // namespace bench
