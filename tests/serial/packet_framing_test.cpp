/*
 * Tests FramePass. Each call takes a TFramingState, the bytes of one read and a TFraming, and
 * returns at most one packet. Bytes not yet used stay in the state's PacketBuffer. The table in
 * framing_cases.h drives the parameterized test. The other tests check state kept between calls:
 * InsidePacket, a framing changed between calls, and the bound on the buffer.
 */
#include "serial/packet_framing.h"

#include <gtest/gtest.h>

#include "framing_cases.h"

namespace {

class SerialFramingCases : public testing::TestWithParam<TFramingCase> {};

TEST_P(SerialFramingCases, DeliversPacketsAndKeepsBuffer) {
    const TFramingCase& c = GetParam();
    TFramingState state;
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const TFramingStep& step = c.steps[i];
        // A call yields at most one packet, so when a read holds two, the second comes out on the
        // next call.
        if (auto packet = FramePass(state, step.bytes, c.framing)) packets.push_back(*packet);
        EXPECT_EQ(packets, step.packetsSoFar) << "after read " << i + 1;
        EXPECT_EQ(state.PacketBuffer, step.bufferAfter) << "after read " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialFramingCases, testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialFraming, PacketEndsInsideAStartedPacket) {
    TFramingState state;
    EXPECT_FALSE(FramePass(state, "#ab", kDetection));
    EXPECT_TRUE(state.InsidePacket);
    auto packet = FramePass(state, "c%", kDetection);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, "abc");
    EXPECT_FALSE(state.InsidePacket);
}

TEST(SerialFraming, NewFramingAppliesToBufferedBytes) {
    TFramingState state;
    // Trace: the first # starts the packet, the second # is data up to %, and "ab" stays. With the
    // bootloader framing each later call appends its read and cuts one byte from the front: "abC"
    // gives "a", "bCx" gives "b", "Cxy" gives "C".
    EXPECT_EQ(FramePass(state, "##%ab", kDetection), std::optional<std::string>("#"));
    EXPECT_EQ(state.PacketBuffer, "ab");
    EXPECT_EQ(FramePass(state, "C", kBootloader), std::optional<std::string>("a"));
    EXPECT_EQ(FramePass(state, "x", kBootloader), std::optional<std::string>("b"));
    EXPECT_EQ(FramePass(state, "y", kBootloader), std::optional<std::string>("C"));
    EXPECT_EQ(state.PacketBuffer, "xy");
}

TEST(SerialFraming, BufferKeepsNewestBytesAtItsBound) {
    TFramingState state;
    const TFraming neverEnds{"#", "", 0};
    // With a bound of 8 only the newest bytes stay: "0123456789" after the start becomes
    // "23456789", and adding "abc" pushes three more off the front.
    EXPECT_FALSE(FramePass(state, "#0123456789", neverEnds, 8));
    EXPECT_EQ(state.PacketBuffer, "23456789");
    EXPECT_TRUE(state.InsidePacket);
    EXPECT_FALSE(FramePass(state, "abc", neverEnds, 8));
    EXPECT_EQ(state.PacketBuffer, "56789abc");
}

TEST(SerialFraming, DefaultBoundHoldsAfterLongInput) {
    TFramingState state;
    const TFraming neverEnds{"", "", 0};
    // Each chunk is just over half the default bound, so the second read already overflows it, and
    // the size must settle at exactly kMaxPacketBuffer.
    std::string chunk(kMaxPacketBuffer / 2 + 1, 'x');
    for (int i = 0; i < 3; ++i) FramePass(state, chunk, neverEnds);
    EXPECT_EQ(state.PacketBuffer.size(), kMaxPacketBuffer);
}

}  // namespace
