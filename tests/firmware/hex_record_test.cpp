#include "firmware/hex_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex_records.h"

namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndZeroForOthers) {
    const std::string digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(HexDigitValue(digits[v]), v);
        EXPECT_EQ(HexDigitValue(static_cast<char>(std::tolower(digits[v]))), v);
    }
    for (char c : std::string("Gg:/@`xZ \r\n\0\xff", 14)) EXPECT_EQ(HexDigitValue(c), 0) << int(c);
}

TEST(HexToByte, HighDigitFirst) {
    EXPECT_EQ(HexToByte('F', 'e'), 0xFE);
    EXPECT_EQ(HexToByte('0', 'A'), 0x0A);
    EXPECT_EQ(HexToByte('G', '1'), 0x01);
    EXPECT_EQ(HexToByte('A', 'z'), 0xA0);
}

struct RecordCase {
    const char* name;
    std::string text;
    bool format, length, checksum, complete;
    int count, address, type;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

const RecordCase kRecords[] = {
    {"data", ":0300300002337A1E", false, false, false, true, 3, 0x30, 0},
    {"end_of_file", ":00000001FF", false, false, false, true, 0, 0, 1},
    {"extended_linear", ":020000040800F2", false, false, false, true, 2, 0, 4},
    {"lower_case", ":0400ab00deadbeef19", false, false, false, true, 4, 0xab, 0},
    {"wrong_checksum", ":0300300002337A1F", false, false, true, true, 3, 0x30, 0},
    {"wrong_start", ";0300300002337A1E", true, false, false, true, 3, 0x30, 0},
    {"one_char_long", ":0300300002337A1E ", false, true, false, true, 3, 0x30, 0},
    {"long_and_bad_sum", ":0300300002337A1FX", false, true, true, true, 3, 0x30, 0},
    {"empty", "", true, true, false, false, 0, 0, 0},
    {"colon_only", ":", false, true, false, false, 0, 0, 0},
    {"two_chars", ":1", false, true, false, false, 0x10, 0, 0},
    {"shorter_than_count", ":10000000", false, true, false, false, 0x10, 0, 0},
    {"one_char_short", ":0300300002337A1", false, true, false, false, 3, 0, 0},
    {"all_three", "X0300300002337A1FF", true, true, true, true, 3, 0x30, 0},
};

class CheckRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(CheckRecord, FlagsAndFields) {
    const RecordCase& c = GetParam();
    const RecordCheck check = CheckRecordText(c.text);
    EXPECT_EQ(check.formatError, c.format);
    EXPECT_EQ(check.lengthError, c.length);
    EXPECT_EQ(check.checksumError, c.checksum);
    EXPECT_EQ(check.complete, c.complete);
    EXPECT_EQ(check.count, c.count);
    EXPECT_EQ(check.address, c.address);
    EXPECT_EQ(check.type, c.type);
}

INSTANTIATE_TEST_SUITE_P(Texts, CheckRecord, testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckRecord, DataBytesFollowTheHeader) {
    const RecordCheck check = CheckRecordText(":0300300002337A1E");
    EXPECT_EQ(check.Data()[0], 0x02);
    EXPECT_EQ(check.Data()[1], 0x33);
    EXPECT_EQ(check.Data()[2], 0x7A);
}

// The longest record: 255 data bytes, 521 characters.
TEST(CheckRecord, LongestRecord) {
    const std::string text = testsupport::HexRecord(0x00, 0xFFFF, std::vector<std::uint8_t>(255, 0xAB));
    ASSERT_EQ(text.size(), 521u);
    const RecordCheck check = CheckRecordText(text);
    EXPECT_FALSE(check.Failed());
    EXPECT_EQ(check.count, 255);
    EXPECT_EQ(check.address, 0xFFFF);
    EXPECT_EQ(check.Data()[254], 0xAB);
}

}  // namespace
