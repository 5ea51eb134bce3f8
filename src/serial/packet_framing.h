// The packet framing of the serial line: how the incoming byte stream is cut into
// packets by a start string, a stop string and a fixed packet size. Pure code; the
// device probe and the bootloader wait run one pass for every read that returned bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The framing settings, read together at the start of every pass.
struct TFraming {
    std::string StartString;  // empty: a packet starts only through StopString
    std::string StopString;   // ends a packet when PacketSize is 0; lets one start when
                              // StartString is empty
    int PacketSize = 0;       // bytes per packet; 0: packets have no fixed size
};

// The framing state that lives from one pass to the next.
struct TFramingState {
    std::string PacketBuffer;   // bytes received and not yet delivered or dropped
    bool InsidePacket = false;  // a packet has started and not yet ended
};

// PacketBuffer keeps at most this many bytes between passes: when a packet never ends
// (a start string without a stop string, or both delimiters empty) the oldest bytes
// are dropped and the newest kept.
constexpr std::size_t kMaxPacketBuffer = 64 * 1024;

// One pass over a non-empty chunk: appends it, finds a packet start if none has begun,
// and cuts at most one packet. Returns the packet (possibly empty) when one ends in
// this pass; a second complete packet stays in the buffer until the next pass. Bytes
// beyond maxBuffer are dropped from the front of the buffer at the end of the pass.
std::optional<std::string> FramePass(TFramingState& state, const std::string& chunk,
                                     const TFraming& framing,
                                     std::size_t maxBuffer = kMaxPacketBuffer);
