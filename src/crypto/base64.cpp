/*
 * Implements the padded Base64 encoder and the never-failing decoder on buffers the caller sizes;
 * the std::string wrappers size a buffer with the header's size functions, fill it, then cut it to
 * the count the codec returns.
 */
#include "crypto/base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// 255 lies outside 0..63, so a slot holding it is never taken for a letter's value.
constexpr std::uint8_t kPadValue = 255;  // what '=' stands for inside the decoder
constexpr int kNoValue = -1;             // a character that leaves its slot alone

constexpr std::array<int, 256> MakeDecodeTable() {
    std::array<int, 256> table{};
    for (int& v : table) v = kNoValue;
    for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = k;
    table[static_cast<unsigned char>(kPad)] = kPadValue;
    return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::size_t EncodeBase64(const std::uint8_t* input, char* output, std::size_t count) {
    std::size_t out = 0;
    std::size_t i = 0;
    // Testing i + 3 <= count keeps the unsigned bound from wrapping when count is below 3.
    for (; i + 3 <= count; i += 3) {
        // Example: bytes 77, 97, 110 split into 19, 22, 5, 46, written as "TWFu".
        const unsigned b0 = input[i], b1 = input[i + 1], b2 = input[i + 2];
        output[out++] = kAlphabet[b0 >> 2];
        output[out++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        output[out++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        output[out++] = kAlphabet[b2 & 63];
    }
    // One byte left gives two letters and two pads, e.g. 77 becomes "TQ==".
    if (count - i == 1) {
        const unsigned b0 = input[i];
        output[out++] = kAlphabet[b0 >> 2];
        output[out++] = kAlphabet[(b0 & 3) << 4];
        output[out++] = kPad;
        output[out++] = kPad;
    } else if (count - i == 2) {
        const unsigned b0 = input[i], b1 = input[i + 1];
        output[out++] = kAlphabet[b0 >> 2];
        output[out++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        output[out++] = kAlphabet[(b1 & 15) << 2];
        output[out++] = kPad;
    }
    return out;
}

std::size_t DecodeBase64(const char* input, std::uint8_t* output, std::size_t count) {
    // Slots outlive a group on purpose: a character outside the alphabet keeps the
    // value the same position had in the group before.
    std::array<unsigned, 4> slot{0, 0, 0, 0};
    std::size_t out = 0;
    const std::size_t groups = count / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = kDecodeTable[static_cast<unsigned char>(input[4 * g + k])];
            if (v != kNoValue) slot[k] = static_cast<unsigned>(v);
        }
        // Example: "TQ==" gives slots 19, 16, 255, 255, so A is 76 | 1 = 77 and both B and C are
        // skipped; shifts that reach past 8 bits are cut by the cast.
        output[out++] = static_cast<std::uint8_t>((slot[0] << 2) | (slot[1] >> 4));
        if (slot[2] == kPadValue) continue;
        output[out++] = static_cast<std::uint8_t>((slot[1] << 4) | (slot[2] >> 2));
        if (slot[3] == kPadValue) continue;
        output[out++] = static_cast<std::uint8_t>((slot[2] << 6) | slot[3]);
    }
    return out;
}

std::string EncodeBase64Text(const std::string& text) {
    // The encoder writes exactly this many characters, so the resize keeps the length.
    std::string result(Base64EncodedSize(text.size()), '\0');
    const std::size_t written = EncodeBase64(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             result.data(), text.size());
    result.resize(written);
    return result;
}

std::string DecodeBase64Text(const std::string& text) {
    // The resize shrinks this upper bound to the bytes actually written.
    std::string result(Base64DecodedCapacity(text.size()), '\0');
    const std::size_t written =
        DecodeBase64(text.data(), reinterpret_cast<std::uint8_t*>(result.data()), text.size());
    result.resize(written);
    return result;
}
