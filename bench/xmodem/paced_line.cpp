#include "paced_line.h"

#include <algorithm>
#include <thread>

namespace bench {

int PacedLine::Write(const std::uint8_t* data, int count) {
    const int done = PtyTransport::Write(data, count);
    if (done > 0) {
        lineFree_ = std::max(std::chrono::steady_clock::now(), lineFree_) + kByteTime * done;
        std::this_thread::sleep_until(lineFree_);
    }
    return done;
}

}  // namespace bench
