/*
 * Checks the Base64 codec from both sides with tables that pair text with bytes written as hex.
 * One table holds standard vectors and the other holds the decoder's own handling of damaged or
 * hand-edited text. Further tests check that the raw encoder and decoder stay within the sizes
 * that Base64EncodedSize and Base64DecodedCapacity report. Decoded bytes go through ToHex so that
 * a failure prints readable bytes.
 */
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using namespace std::string_literals;

// One row of a codec table. bytes holds space-separated lowercase hex as ToHex writes it, so
// decoded output is compared as text.
struct CodecCase {
    const char* name;
    std::string text;   // Base64 side
    std::string bytes;  // hex of the byte side
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

// RFC 4648 section 10 test vectors: both directions.
const CodecCase kRfc4648[] = {
    {"empty", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "66 6f"},
    {"foo", "Zm9v", "66 6f 6f"},
    {"foob", "Zm9vYg==", "66 6f 6f 62"},
    {"fooba", "Zm9vYmE=", "66 6f 6f 62 61"},
    {"foobar", "Zm9vYmFy", "66 6f 6f 62 61 72"},
    {"A", "QQ==", "41"},
    {"AB", "QUI=", "41 42"},
    {"ABC", "QUJD", "41 42 43"},
    {"binary", "AP8QgA==", "00 ff 10 80"},
    {"high_bits", "+/8=", "fb ff"},
};

class Base64Rfc4648 : public testing::TestWithParam<CodecCase> {};

TEST_P(Base64Rfc4648, EncodesToStandardText) {
    EXPECT_EQ(EncodeBase64Text(FromHex(GetParam().bytes)), GetParam().text);
}

TEST_P(Base64Rfc4648, DecodesStandardText) {
    EXPECT_EQ(ToHex(DecodeBase64Text(GetParam().text)), GetParam().bytes);
}

// Each row's name becomes the test suffix, so names within a table must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc4648, testing::ValuesIn(kRfc4648),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoder's own rules for damaged and hand-edited text.
const CodecCase kDecoderRules[] = {
    {"full_group", "QUJD", "41 42 43"},
    {"one_pad", "QUI=", "41 42"},
    {"two_pads", "QQ==", "41"},
    {"trailing_two_ignored", "QUJDRA", "41 42 43"},
    {"trailing_one_ignored", "QUJDR", "41 42 43"},
    {"trailing_three_ignored", "QUJDRAB", "41 42 43"},
    {"pads_mid_text_do_not_stop", "QQ==QUJD", "41 41 42 43"},
    {"four_pads_give_ff", "====", "ff"},
    {"foreign_char_keeps_previous_slot", "QUJDQU#D", "41 42 43 41 42 43"},
    {"carried_pad_ends_group", "QQ==QU#D", "41 41"},
    {"carried_letter_replaces_foreign", "QQ==#UJD", "41 41 42 43"},
    {"pad_in_slot3_gives_one_byte", "QQ=A", "41"},
    {"pad_in_slot3_then_group", "QQ=AQUJD", "41 41 42 43"},
    {"pad_in_position1", "=QQQ", "fd 04 10"},
    {"pad_in_position2", "Q=QQ", "4f f4 10"},
    {"pad_in_position2_and_after", "A===", "0f"},
    {"foreign_in_first_group_is_zero", "#UJD", "01 42 43"},
    {"line_feed_in_first_group_is_zero", "QU\nJD", "41 40 09"},
    {"nul_byte_in_first_group_is_zero", "QU\0JD"s, "41 40 09"},
    {"all_ones", "////", "ff ff ff"},
    {"two_chars", "QQ", ""},
    {"one_char", "Q", ""},
    {"three_chars", "QUJ", ""},
    {"empty", "", ""},
};

class Base64DecoderRules : public testing::TestWithParam<CodecCase> {};

TEST_P(Base64DecoderRules, DecodesAsRulesSay) {
    EXPECT_EQ(ToHex(DecodeBase64Text(GetParam().text)), GetParam().bytes);
}

TEST_P(Base64DecoderRules, RawDecoderReportsBytesWritten) {
    const std::string& text = GetParam().text;
    // The buffer is one byte longer than the reported capacity and filled with 0xAA. That last
    // byte is a guard that changes if the decoder writes beyond its capacity.
    std::vector<std::uint8_t> out(Base64DecodedCapacity(text.size()) + 1, 0xAA);
    const std::size_t n = DecodeBase64(text.data(), out.data(), text.size());
    EXPECT_LE(n, Base64DecodedCapacity(text.size()));
    EXPECT_EQ(ToHex(std::string(out.begin(), out.begin() + n)), GetParam().bytes);
    EXPECT_EQ(out[Base64DecodedCapacity(text.size())], 0xAA) << "wrote past its capacity";
}

INSTANTIATE_TEST_SUITE_P(Edges, Base64DecoderRules, testing::ValuesIn(kDecoderRules),
                         [](const auto& info) { return std::string(info.param.name); });

// For counts 0 to 4, one '#' sits past Base64EncodedSize(count). The return value must equal that
// size and the '#' must survive; for example, count 4 gives 8 characters.
TEST(Base64, RawEncoderWritesExactlyItsSize) {
    const std::uint8_t input[] = {0x41, 0x42, 0x43, 0x44};
    for (std::size_t count = 0; count <= 4; ++count) {
        std::string out(Base64EncodedSize(count) + 1, '#');
        EXPECT_EQ(EncodeBase64(input, out.data(), count), Base64EncodedSize(count));
        EXPECT_EQ(out.back(), '#');
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (std::size_t len = 0; len <= all.size(); ++len) {
        // Takes the last len bytes, so every length from 0 to 256 is tested and the longest part
        // holds each byte value from 0x00 to 0xFF.
        const std::string part = all.substr(all.size() - len);
        const std::string text = EncodeBase64Text(part);
        ASSERT_EQ(text.size(), Base64EncodedSize(len));
        ASSERT_EQ(DecodeBase64Text(text), part) << "length " << len;
    }
}

}  // namespace
