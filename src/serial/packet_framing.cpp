#include "serial/packet_framing.h"

#include <algorithm>

namespace {

void Bound(std::string& buffer, std::size_t maxBuffer) {
    if (buffer.size() > maxBuffer) buffer.erase(0, buffer.size() - maxBuffer);
}

}  // namespace

std::optional<std::string> FramePass(TFramingState& state, const std::string& chunk,
                                     const TFraming& framing, std::size_t maxBuffer) {
    std::string& buffer = state.PacketBuffer;
    buffer += chunk;

    if (!state.InsidePacket) {
        if (!framing.StartString.empty()) {
            std::size_t at = buffer.find(framing.StartString);
            if (at == std::string::npos) {
                // Keeps the newest chunk: a start string split over two reads is found
                // once its second part arrives.
                buffer = chunk;
            } else {
                buffer.erase(0, at + framing.StartString.size());
                state.InsidePacket = true;
            }
        } else if (!framing.StopString.empty()) {
            state.InsidePacket = true;
        }
    }

    std::optional<std::string> packet;
    if (state.InsidePacket) {
        if (framing.PacketSize != 0) {
            // A negative size counts as reached at once and cuts an empty packet.
            std::size_t size = static_cast<std::size_t>(std::max(0, framing.PacketSize));
            if (buffer.size() >= size) {
                packet = buffer.substr(0, size);
                buffer.erase(0, size);
            }
        } else if (!buffer.empty() && !framing.StopString.empty()) {
            // An empty stop string is never found: such a packet never ends.
            std::size_t at = buffer.find(framing.StopString);
            if (at != std::string::npos) {
                packet = buffer.substr(0, at);
                buffer.erase(0, at + framing.StopString.size());
            }
        }
    }
    if (packet) state.InsidePacket = false;
    Bound(buffer, maxBuffer);
    return packet;
}
