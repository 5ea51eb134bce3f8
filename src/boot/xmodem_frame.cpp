/*
 * Builds one XMODEM-CRC frame from a slice of an image: kSoh, the block number and its complement,
 * kBlockSize data bytes, then the CRC-16 of those data bytes, high byte first. FillFrame writes
 * into a frame the caller owns, so one buffer can be reused from block to block; BuildFrame wraps
 * it to return a fresh frame.
 */
#include <algorithm>
#include <stdexcept>

#include "boot/boot.h"

namespace quenmar::boot {

void FillFrame(XmodemFrame& frame, const std::uint8_t* image, std::int64_t imageSize,
               std::int32_t blockNumber) {
    // Blocks are numbered from 1; any number past BlockCount(imageSize) throws.
    if (blockNumber < 1 || image == nullptr ||
        static_cast<std::int64_t>(blockNumber) > BlockCount(imageSize)) {
        throw std::out_of_range("Block " + std::to_string(blockNumber) +
                                " lies outside the image of " + std::to_string(imageSize) +
                                " bytes");
    }
    // Numbers wrap modulo 256: block 257 goes out as 1, with complement 254.
    const std::uint8_t number = static_cast<std::uint8_t>(blockNumber & 0xFF);
    const std::uint8_t* data = image + (static_cast<std::int64_t>(blockNumber) - 1) * kBlockSize;
    frame[0] = kSoh;
    frame[1] = number;
    frame[2] = static_cast<std::uint8_t>(255 - number);
    std::copy(data, data + kBlockSize, frame.begin() + 3);
    const std::uint16_t crc = Crc16(frame.data() + 3, kBlockSize, kCrcPolynomial, kCrcInitial);
    frame[3 + kBlockSize] = static_cast<std::uint8_t>(crc >> 8);
    frame[4 + kBlockSize] = static_cast<std::uint8_t>(crc & 0xFF);
}

XmodemFrame BuildFrame(const std::uint8_t* image, std::int64_t imageSize,
                       std::int32_t blockNumber) {
    XmodemFrame frame{};
    FillFrame(frame, image, imageSize, blockNumber);
    return frame;
}

}  // namespace quenmar::boot
