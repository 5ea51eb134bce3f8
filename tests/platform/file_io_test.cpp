#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/expect_throw.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

struct LinesCase {
    const char* name;
    std::string content;
    Lines lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

const LinesCase kLineCases[] = {
    {"empty_file", "", {}},
    {"crlf", "ab\r\ncd\r\n", {"ab", "cd"}},
    {"lf", "ab\ncd\n", {"ab", "cd"}},
    {"cr", "ab\rcd\r", {"ab", "cd"}},
    {"no_final_end", "ab\r\ncd", {"ab", "cd"}},
    {"mixed", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
    {"blank_lines", "a\r\n\r\n\nb\r\r", {"a", "", "", "b", ""}},
    {"lf_cr_is_two_ends", "a\n\rb", {"a", "", "b"}},
    {"single_end", "\r\n", {""}},
    {"ctrl_z_at_line_start",
     "ab\r\n\x1A"
     "cd\r\n",
     {"ab"}},
    {"ctrl_z_mid_line",
     "ab\r\ncd\x1A"
     "ef\r\ngh",
     {"ab", "cd"}},
    {"ctrl_z_first",
     "\x1A"
     "ab",
     {}},
    {"ctrl_z_after_cr", "ab\r\x1A\n", {"ab"}},
    {"nul_and_high_bytes", "a\0b\xff\r\n"s, {"a\0b\xff"s}},
};

class TextLines : public testing::TestWithParam<LinesCase> {};

TEST_P(TextLines, SplitAsTheLineRulesSay) {
    TempDir dir;
    const std::string file = dir.Write("lines.txt", GetParam().content);
    EXPECT_EQ(ReadTextLines(file), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Files, TextLines, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextLineReader, LinesLongerThanOneReadChunk) {
    TempDir dir;
    const std::string longLine(200000, 'x');
    const std::string file = dir.Write("long.txt", longLine + "\r" + "\n" + "tail");
    EXPECT_EQ(ReadTextLines(file), (Lines{longLine, "tail"}));
}

TEST(TextLineReader, MissingFileRaisesWithTheSystemReason) {
    TempDir dir;
    const auto e = CaughtError<EInOutError>([&] {
        TextLineReader reader(dir.File("absent.pex"));
    });
    if (e) {
        EXPECT_NE(std::string(e->what()).find("No such file or directory"), std::string::npos)
            << e->what();
        EXPECT_NE(std::string(e->what()).find("absent.pex"), std::string::npos);
        EXPECT_EQ(e->Code(), ENOENT);
    }
}

TEST(TextLineReader, ReadingAFolderRaises) {
    TempDir dir;
    TextLineReader reader(dir.Path().string());  // opening a folder read-only succeeds
    const auto e = CaughtError<EInOutError>([&] {
        reader.AtEnd();
    });
    if (e) {
        EXPECT_EQ(e->Code(), EISDIR);
    }
}

TEST(WriteFileBytes, CreatesOrEmptiesAndWritesEveryByte) {
    TempDir dir;
    const std::string file = dir.Write("data.bin", std::string(1000, 'z'));
    const std::string bytes("\x00\x01\xff\x80", 4);
    WriteFileBytes(file, bytes.data(), bytes.size());
    EXPECT_EQ(ReadWholeFile(file), bytes);
    WriteFileBytes(file, nullptr, 0);
    EXPECT_EQ(ReadWholeFile(file), "");
}

TEST(WriteFileBytes, FullDeviceIsAShortWrite) {
    EXPECT_THROW_MSG(WriteFileBytes("/dev/full", "abc", 3), EInOutError, "Stream write error");
}

TEST(WriteFileBytes, MissingFolderRaisesWithTheSystemReason) {
    TempDir dir;
    const auto e = CaughtError<EInOutError>([&] {
        WriteFileBytes(dir.File("no-such-folder/data.bin"), "abc", 3);
    });
    if (e) {
        EXPECT_NE(std::string(e->what()).find("No such file or directory"), std::string::npos);
    }
}

TEST(RemoveFile, MissingFileIsAnErrorUnlessAsked) {
    TempDir dir;
    EXPECT_THROW(RemoveFile(dir.File("absent")), EInOutError);
    EXPECT_NO_THROW(RemoveFileIfExists(dir.File("absent")));
    const std::string file = dir.Write("present", "x");
    RemoveFileIfExists(file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
