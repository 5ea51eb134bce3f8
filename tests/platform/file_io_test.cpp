#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/expect_throw.h"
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

TEST(TextLineReader, LinesAcrossReadChunks) {
    TempDir dir;
    Lines lines;
    std::string content;
    for (int i = 0; i < 100; ++i) {  // 100,100 bytes: a line straddles the 64 KiB chunk end
        lines.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
        content += lines.back() + "\n";
    }
    EXPECT_EQ(ReadTextLines(dir.Write("lines.txt", content)), lines);
}

// A line costs at most kMaxLineBytes of memory, however long it is; the line ends, Ctrl-Z
// included, are still found in the part that is skipped.
TEST(TextLineReader, LongLinesAreCutAndTheRestSkipped) {
    TempDir dir;
    constexpr std::size_t kKept = TextLineReader::kMaxLineBytes;
    const std::string longLine = std::string(kKept, 'x') + std::string(200000, 'y');
    EXPECT_EQ(ReadTextLines(dir.Write("long.txt", longLine + "\r\n" + "tail")),
              (Lines{longLine.substr(0, kKept), "tail"}));
    EXPECT_EQ(ReadTextLines(dir.Write("z.txt", longLine + "\x1A" + "after\r\n")),
              (Lines{longLine.substr(0, kKept)}));
    EXPECT_EQ(ReadTextLines(dir.Write("exact.txt", std::string(kKept, 'e') + "\n")),
              (Lines{std::string(kKept, 'e')}));
}

#ifndef _WIN32
// Only a regular file of at most 64 MiB is read; anything else is refused at the open, at
// once, with its cause (a named pipe with no writer would otherwise block forever).
TEST(TextLineReader, RefusesWhatIsNotASmallRegularFile) {
    TempDir dir;
    const std::string fifo = dir.File("pipe.pex");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.Write("big.pex", "");
    std::filesystem::resize_file(big, TextLineReader::kMaxFileBytes + 1);  // sparse
    const std::string limit = dir.Write("limit.pex", "");
    std::filesystem::resize_file(limit, TextLineReader::kMaxFileBytes);
    const struct {
        std::string path;
        int code;
        const char* says;
    } cases[] = {
        {dir.Path().string(), EISDIR, "a folder, not a file"},
        {"/dev/zero", EINVAL, "not a regular file (a device, pipe or socket)"},
        {fifo, EINVAL, "not a regular file (a device, pipe or socket)"},
        {big, EFBIG, "67108865 bytes, more than the 67108864 a file may have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto e = CaughtError<EInOutError>([&] { TextLineReader reader(c.path); });
        if (e) {
            EXPECT_EQ(std::string(e->what()), "Cannot open file \"" + c.path + "\": " + c.says);
            EXPECT_EQ(e->Code(), c.code);
        }
    }
    TextLineReader atTheLimit(limit);  // exactly 64 MiB is still read
    EXPECT_FALSE(atTheLimit.AtEnd());
}
#endif

// The bytes a signature covers: every byte, Ctrl-Z, NUL and line ends included.
TEST(ReadFileContent, GivesEveryByteAndRefusesLikeTheLineReader) {
    TempDir dir;
    std::string bytes = "line 1\r\nline 2\rx\x1a after\0end"s;
    bytes += std::string(200 * 1024, '\xff');  // several read chunks
    EXPECT_EQ(ReadFileContent(dir.Write("all.pex", bytes)), bytes);
    EXPECT_EQ(ReadFileContent(dir.Write("empty.pex", "")), "");
#ifdef _WIN32
    constexpr int kFolderCode = EACCES;  // Windows will not open a folder as a file at all
#else
    constexpr int kFolderCode = EISDIR;
#endif
    for (const auto& [path, code] :
         {std::pair{dir.File("absent.pex"), ENOENT}, std::pair{dir.Path().string(), kFolderCode}}) {
        SCOPED_TRACE(path);
        const auto e = CaughtError<EInOutError>([&] { ReadFileContent(path); });
        if (e) {
            EXPECT_EQ(e->Code(), code);
            EXPECT_NE(std::string(e->what()).find(path), std::string::npos);
        }
    }
}

TEST(TextLineReader, MissingFileRaisesWithTheSystemReason) {
    TempDir dir;
    const auto e = CaughtError<EInOutError>([&] { TextLineReader reader(dir.File("absent.pex")); });
    if (e) {
        EXPECT_NE(std::string(e->what()).find("No such file or directory"), std::string::npos)
            << e->what();
        EXPECT_NE(std::string(e->what()).find("absent.pex"), std::string::npos);
        EXPECT_EQ(e->Code(), ENOENT);
    }
}

#ifdef _WIN32
// Windows refuses to open a folder as a file at all (elsewhere the table above covers it).
TEST(TextLineReader, ReadingAFolderRaises) {
    TempDir dir;
    const auto e = CaughtError<EInOutError>([&] { TextLineReader reader(dir.Path().string()); });
    if (e) {
        EXPECT_EQ(e->Code(), EACCES);
    }
}
#endif

// Bytes go to the file as they are: no LF becomes CR LF and nothing stops at Ctrl-Z (the
// text mode of the Windows C run time would do both).
TEST(WriteFileBytes, CreatesOrEmptiesAndWritesEveryByte) {
    TempDir dir;
    const std::string file = dir.Write("data.bin", std::string(1000, 'z'));
    const std::string bytes("\x00\x01\xff\x80\n\r\n\x1A\n\r", 10);
    WriteFileBytes(file, bytes.data(), bytes.size());
    EXPECT_EQ(ReadWholeFile(file), bytes);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    WriteFileBytes(file, all.data(), all.size());
    EXPECT_EQ(ReadWholeFile(file), all);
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
    EXPECT_THROW_MSG(WriteFileBytes("/dev/full", "abc", 3), EInOutError, "Stream write error");
}
#endif

TEST(WriteFileBytes, MissingFolderRaisesWithTheSystemReason) {
    TempDir dir;
    const auto e = CaughtError<EInOutError>(
        [&] { WriteFileBytes(dir.File("no-such-folder/data.bin"), "abc", 3); });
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
