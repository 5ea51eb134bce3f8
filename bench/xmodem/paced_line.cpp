/*
 * Paces a pseudo-terminal to serial speed: Write records when the line will next be free, Drain
 * waits until then and returns what arrived meanwhile, and ReadByte first hands out any byte Drain
 * read too late.
 */
#include "paced_line.h"

#include <algorithm>

namespace bench {

using Clock = std::chrono::steady_clock;

int PacedLine::Write(const std::uint8_t* data, int count) {
    const int done = PtyTransport::Write(data, count);
    if (done > 0) {
        // Counting from the later of now and the previous end queues these bytes behind any still
        // on the line: 128 bytes add 128 × 86,806 ns, about 11.1 ms.
        lineFree_ = std::max(Clock::now(), lineFree_) +
                    std::chrono::duration_cast<Clock::duration>(kByteTime * done);
    }
    return done;
}

std::string PacedLine::Drain() {
    std::string early;
    for (Clock::time_point now; (now = Clock::now()) < lineFree_;) {
        const int byte =
            PtyTransport::ReadByte(std::chrono::ceil<std::chrono::milliseconds>(lineFree_ - now));
        if (byte < 0) continue;
        // A byte read after the line went free belongs to the next read, so it is kept in held_
        // and the drain stops.
        if (Clock::now() > lineFree_) {
            held_.push_back(static_cast<char>(byte));
            break;
        }
        early.push_back(static_cast<char>(byte));
    }
    return early;
}

int PacedLine::ReadByte(std::chrono::milliseconds timeout) {
    if (!held_.empty()) {
        const int byte = static_cast<unsigned char>(held_.front());
        held_.erase(held_.begin());
        return byte;
    }
    return PtyTransport::ReadByte(timeout);
}

}  // namespace bench
