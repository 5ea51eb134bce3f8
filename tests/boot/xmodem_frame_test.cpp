/*
 * Tests the frame builder and block count. They cover the header bytes, data slice and CRC of
 * blocks on both sides of the block number's wrap from 255 to 0, and the CRC of uniform blocks.
 * They also check that blocks outside the image are refused and leave the frame untouched, and
 * that a trailing partial block is not counted. Each test builds its own image, so the tests need
 * no order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "support/expect_throw.h"

namespace quenmar::boot {
namespace {

// The largest image: 514 blocks, every byte telling its own offset apart from its neighbours.
std::vector<std::uint8_t> NumberedImage(int blocks) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // i*7 alone repeats every 256 bytes; adding i/256 shifts each 256-byte page, so i=0 gives
        // 0 and i=256 gives (1792+1)&0xFF = 1.
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    }
    return image;
}

struct HeaderCase {
    std::int32_t blockNumber;
    std::uint8_t header[3];
    std::int64_t dataOffset;
};

TEST(BootFrameTest, HeaderAndDataOffsetFollowTheBlockNumber) {
    const std::vector<std::uint8_t> image = NumberedImage(514);
    // dataOffset is (blockNumber-1)*128 and the header is SOH, number & 0xFF, then its complement:
    // block 257 gives offset 32768 and bytes 0x01, 0xFE, the same header as block 1.
    const HeaderCase cases[] = {
        {1, {0x01, 0x01, 0xFE}, 0},        {255, {0x01, 0xFF, 0x00}, 32'512},
        {256, {0x01, 0x00, 0xFF}, 32'640}, {257, {0x01, 0x01, 0xFE}, 32'768},
        {514, {0x01, 0x02, 0xFD}, 65'664},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.blockNumber));
        const XmodemFrame frame =
            BuildFrame(image.data(), static_cast<std::int64_t>(image.size()), c.blockNumber);
        EXPECT_EQ(frame[0], c.header[0]);
        EXPECT_EQ(frame[1], c.header[1]);
        EXPECT_EQ(frame[2], c.header[2]);
        // Frame layout: 3 header bytes, 128 data bytes at 3..130, then the CRC high byte at 131
        // and low byte at 132.
        const std::vector<std::uint8_t> data(frame.begin() + 3, frame.begin() + 3 + kBlockSize);
        const std::vector<std::uint8_t> expected(image.begin() + c.dataOffset,
                                                 image.begin() + c.dataOffset + kBlockSize);
        EXPECT_EQ(data, expected);
        // The CRC is computed here over the expected slice, not over the frame, so a wrong slice
        // fails this check as well as the data check.
        const std::uint16_t crc = Crc16(expected.data(), kBlockSize, 0x1021, 0);
        EXPECT_EQ(frame[131], crc >> 8);
        EXPECT_EQ(frame[132], crc & 0xFF);
    }
}

TEST(BootFrameTest, FillAndZeroBlocksEndInTheirKnownCrc) {
    struct {
        std::uint8_t fill;
        std::uint8_t crcHigh;
        std::uint8_t crcLow;
    } const cases[] = {{0xFF, 0xED, 0xA9}, {0x00, 0x00, 0x00}};
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> image(kBlockSize, c.fill);
        const XmodemFrame frame = BuildFrame(image.data(), kBlockSize, 1);
        EXPECT_EQ(frame[131], c.crcHigh) << int{c.fill};
        EXPECT_EQ(frame[132], c.crcLow) << int{c.fill};
    }
}

TEST(BootFrameTest, BlocksOutsideTheImageAreRefusedWithTheirNumber) {
    // The image holds 256 bytes; every size below is at most that, so nothing past the buffer is
    // read.
    const std::vector<std::uint8_t> image = NumberedImage(2);
    struct {
        std::int64_t size;
        std::int32_t block;
        const char* message;
    } const cases[] = {
        {256, 0, "Block 0 lies outside the image of 256 bytes"},
        {256, -1, "Block -1 lies outside the image of 256 bytes"},
        {256, 3, "Block 3 lies outside the image of 256 bytes"},
        {200, 2, "Block 2 lies outside the image of 200 bytes"},  // a partial block is not sent
        {0, 1, "Block 1 lies outside the image of 0 bytes"},
    };
    for (const auto& c : cases) {
        XmodemFrame frame{};
        // 0xAA marks the frame so a partial write before the throw would show in byte 0.
        frame.fill(0xAA);
        EXPECT_THROW_MSG(FillFrame(frame, image.data(), c.size, c.block), std::out_of_range, c.message);
        EXPECT_EQ(frame[0], 0xAA) << "frame changed for block " << c.block;
    }
}

TEST(BootFrameTest, BlockCountDropsARemainder) {
    EXPECT_EQ(BlockCount(0), 0);
    EXPECT_EQ(BlockCount(127), 0);
    EXPECT_EQ(BlockCount(128), 1);
    EXPECT_EQ(BlockCount(65'792), 514);
    // A negative size counts as no blocks rather than a negative count.
    EXPECT_EQ(BlockCount(-128), 0);
}

}  // namespace
}  // namespace quenmar::boot
