/*
 * Checks the text and byte file helpers against real files made in a temporary folder. A table of
 * file contents and the lines expected back pins the line rules of ReadTextLines: CR, LF and CR LF
 * each end a line, a last line without an end still counts, Ctrl-Z ends the file at once, and NUL
 * and high bytes pass through. The other tests cover lines longer than one read, the errors for a
 * missing file or a folder, binary writes through WriteFileBytes, and removing files.
 */
#include "firmware/file_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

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

// Ctrl-Z literals are split after the escape because "\x1Acd" would be read as one hex escape that
// swallows c and d. The last case uses a std::string literal so its embedded NUL is kept. In
// "lf_cr_is_two_ends" LF then CR are two ends with an empty line between, unlike CR LF. In
// "ctrl_z_mid_line" the text before Ctrl-Z on its line is still returned.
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

// Each instance is named after its case, so a failure reads as
// Files/TextLines.SplitAsTheLineRulesSay/crlf.
INSTANTIATE_TEST_SUITE_P(Files, TextLines, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextLineReader, LinesLongerThanOneReadChunk) {
    TempDir dir;
    // At 200,000 characters the reader must build one line from several reads, and the CR LF after
    // it must still count as a single end, leaving exactly two lines.
    const std::string longLine(200000, 'x');
    const std::string file = dir.Write("long.txt", longLine + "\r" + "\n" + "tail");
    EXPECT_EQ(ReadTextLines(file), (Lines{longLine, "tail"}));
}

TEST(TextLineReader, MissingFileRaisesWithTheSystemReason) {
    TempDir dir;
    try {
        TextLineReader reader(dir.File("absent.pex"));
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        // The message carries both the system's reason text and the path, and Code() gives the
        // errno value.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("absent.pex"), std::string::npos);
        EXPECT_EQ(e.Code(), ENOENT);
    }
}

TEST(TextLineReader, ReadingAFolderRaises) {
    TempDir dir;
#ifdef _WIN32
    // Windows refuses to open a folder as a file at all.
    try {
        TextLineReader reader(dir.Path().string());
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Code(), EACCES);
    }
#else
    // The failure comes from the first read, forced here through AtEnd, and carries EISDIR.
    TextLineReader reader(dir.Path().string());  // opening a folder read-only succeeds
    try {
        reader.AtEnd();
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Code(), EISDIR);
    }
#endif
}

// Bytes go to the file as they are: no LF becomes CR LF and nothing stops at Ctrl-Z (the
// text mode of the Windows C run time would do both).
TEST(WriteFileBytes, CreatesOrEmptiesAndWritesEveryByte) {
    TempDir dir;
    // The file is first filled with 1000 bytes, so the check shows that a shorter write truncates
    // rather than overwriting in place.
    const std::string file = dir.Write("data.bin", std::string(1000, 'z'));
    const std::string bytes("\x00\x01\xff\x80\n\r\n\x1A\n\r", 10);
    WriteFileBytes(file, bytes.data(), bytes.size());
    EXPECT_EQ(ReadWholeFile(file), bytes);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    WriteFileBytes(file, all.data(), all.size());
    EXPECT_EQ(ReadWholeFile(file), all);
    // A null pointer with length zero is accepted and leaves an empty file.
    WriteFileBytes(file, nullptr, 0);
    EXPECT_EQ(ReadWholeFile(file), "");
}

// Lines come back byte for byte after a binary write, CR LF and a late Ctrl-Z included.
TEST(WriteFileBytes, WrittenLinesReadBackUnchanged) {
    TempDir dir;
    const std::string file = dir.File("lines.pex");
    const std::string content("ab\r\ncd\nef\rgh\x1Aij", 16);
    WriteFileBytes(file, content.data(), content.size());
    EXPECT_EQ(ReadTextLines(file), (Lines{"ab", "cd", "ef", "gh"}));
}

#ifndef _WIN32
TEST(WriteFileBytes, FullDeviceIsAShortWrite) {
    try {
        WriteFileBytes("/dev/full", "abc", 3);
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        // The message is this fixed text, with no system reason appended.
        EXPECT_STREQ(e.what(), "Stream write error");
    }
}
#endif

TEST(WriteFileBytes, MissingFolderRaisesWithTheSystemReason) {
    TempDir dir;
    try {
        WriteFileBytes(dir.File("no-such-folder/data.bin"), "abc", 3);
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }
}

TEST(RemoveFile, MissingFileIsAnErrorUnlessAsked) {
    TempDir dir;
    // RemoveFile raises on a missing file, while RemoveFileIfExists treats absence as done and
    // still removes a file that is present.
    EXPECT_THROW(RemoveFile(dir.File("absent")), EInOutError);
    EXPECT_NO_THROW(RemoveFileIfExists(dir.File("absent")));
    const std::string file = dir.Write("present", "x");
    RemoveFileIfExists(file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
