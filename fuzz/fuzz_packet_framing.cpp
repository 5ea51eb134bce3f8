// The packet framing over any byte stream cut into any chunks, with any delimiters: the
// buffer stays within its bound and every packet is made of received bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serial/packet_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // Header: start length, stop length, packet size, buffer bound (each one byte).
    const std::size_t startLength = data[0] % 4, stopLength = data[1] % 4;
    TFraming framing;
    framing.PacketSize = data[2] % 8 == 0 ? 0 : data[2] % 40;
    const std::size_t maxBuffer = 1 + data[3] % 200;
    std::size_t at = 4;
    auto take = [&](std::size_t n) {
        std::string s;
        for (; n > 0 && at < size; --n) s += static_cast<char>(data[at++]);
        return s;
    };
    framing.StartString = take(startLength);
    framing.StopString = take(stopLength);
    TFramingState state;
    std::size_t received = 0;
    while (at < size) {
        const std::size_t chunk = 1 + data[at++] % 16;
        const std::string bytes = take(chunk);
        if (bytes.empty()) break;
        received += bytes.size();
        const auto packet = FramePass(state, bytes, framing, maxBuffer);
        if (state.PacketBuffer.size() > maxBuffer) std::abort();
        if (packet && packet->size() > received) std::abort();
    }
    return 0;
}
