// The loader end to end: Intel HEX fixtures from tests/data/firmware are encrypted into
// ".pex" text with the writer (fresh cipher, one call per line), loaded with a freshly
// keyed cipher, and the result, the log, the image and "data.bin" are checked.
#ifdef _WIN32
#include <windows.h>
#endif
#include "firmware/firmware_loader.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/errors.h"
#include "crypto/line_cipher.h"
#include "firmware/pex_writer.h"
#include "support/hex_records.h"
#include "support/temp_dir.h"
#include "support/expect_throw.h"

namespace {

using Lines = std::vector<std::string>;
const char kPassphrase[] = "t3st!";

// Reads a HEX fixture from the test data folder as text lines, with their line ends dropped.
Lines Fixture(const std::string& name) {
    return ReadTextLines(TestDataFile("firmware/" + name));
}

// With finalEnd false the last line gets no end: {"a", "b"} joined with "\r\n" gives "a\r\nb\r\n",
// or "a\r\nb" without the final end.
std::string JoinLines(const Lines& lines, const std::string& end, bool finalEnd = true) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || finalEnd) out += end;
    }
    return out;
}

// One load in a private folder, with a stale "data.bin" waiting in the working folder.
struct LoadRun {
    bool result = false;
    Lines log;
    // Starts at -1 so that a load that never sets the size is caught by the comparison.
    std::int64_t imageSize = -1;
    // Starts all zero at full capacity, so a range expected as 0 marks bytes the load must not
    // touch.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(kImageCapacity, 0);
    int shown = 0;
    std::string shownBytes;  // content of data.bin while it was shown
    bool dataBinLeft = true;
    std::string pexPath;
};

class Loader {
  public:
    // Loads write into a separate "work" folder, so its emptiness can be checked without the .pex
    // file in it. The trailing "/" matters because showImage expects exactly workDir + "data.bin".
    Loader() {
        std::filesystem::create_directory(dir.Path() / "work");
        workDir = dir.File("work") + "/";
    }

    // run is taken by value so a caller can hand in a prepared image buffer. A stale data.bin is
    // written before every load so the checks prove it is replaced and then removed. showImage
    // saves the file's bytes at the moment it is shown, because the file is gone once the load
    // returns.
    LoadRun Load(const std::string& pexContent, LoadRun run = {}) {
        run.pexPath = dir.Write("quenmar.pex", pexContent);
        dir.Write("work/data.bin", "stale image from an earlier run");
        FirmwareLoadIo io;
        io.log = [&](const std::string& line) { run.log.push_back(line); };
        io.showImage = [&](const std::string& path) {
            ++run.shown;
            EXPECT_EQ(path, workDir + "data.bin");
            run.shownBytes = ReadWholeFile(path);
        };
        run.result =
            LoadFirmwareFile(run.pexPath, workDir, cipher, run.image.data(), run.imageSize, io);
        run.dataBinLeft = std::filesystem::exists(workDir + "data.bin");
        return run;
    }

    TempDir dir;
    std::string workDir;
    // The plain RC4 line cipher keyed as the window keys its cipher component; the
    // loader sees only the line-cipher interface either way.
    Rc4LineCipher cipher{kPassphrase};
};

struct ByteRange {
    std::size_t first, last;  // inclusive
    int value;
};

struct FixtureCase {
    const char* name;
    const char* fixture;
    bool result;
    Lines log;  // after the "> Loading file :  " line
    std::int64_t imageSize;
    std::vector<ByteRange> bytes;
};

void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.name;
}

// The three size lines a successful load logs after its first line. The size is the end of the
// highest data rounded up to 128-byte packets, and the fill is the count of 0xFF bytes added: data
// 0..199 ends at 200, which rounds to 256, giving 2 packets and 56 fill bytes.
Lines Sizes(int buffer, int packets, int fill) {
    return {"> BufferSize :  " + std::to_string(buffer),
            "> PacketsNumber :  " + std::to_string(packets), "> Add FF :  " + std::to_string(fill)};
}

const FixtureCase kFixtures[] = {
    {"empty_file", "empty.hex", true, Sizes(0, 0, 0), 0, {{0, 0, 0}}},
    {"end_of_file_record_only", "eof-only.hex", true, Sizes(0, 0, 0), 0, {{0, 0, 0}}},
    {"data_0_to_199",
     "data-0-199.hex",
     true,
     Sizes(256, 2, 56),
     256,
     {{0, 0, 0}, {199, 199, 199}, {200, 255, 0xFF}, {256, 256, 0}}},
    {"data_ending_at_256",
     "data-0-255.hex",
     true,
     Sizes(256, 2, 0),
     256,
     {{255, 255, 255}, {256, 260, 0}}},
    {"two_records_with_gap",
     "two-records-gap.hex",
     true,
     Sizes(384, 3, 112),
     384,
     {{0, 15, 0x11}, {16, 255, 0}, {256, 271, 0x22}, {272, 383, 0xFF}}},
    {"count_zero_at_0x1000",
     "count-zero-at-1000.hex",
     true,
     Sizes(4096, 32, 0),
     4096,
     {{0, 4100, 0}}},
    {"extended_address_then_data_at_0",
     "extended-address-then-data.hex",
     true,
     Sizes(128, 1, 125),
     128,
     {{0, 0, 0xA5}, {1, 1, 0x5A}, {2, 2, 0xC3}, {3, 127, 0xFF}, {0x10000, 0x10002, 0}}},
    {"end_of_file_on_line_2_then_data",
     "eof-on-line-2.hex",
     true,
     Sizes(128, 1, 119),
     128,
     {{0, 0, 1}, {3, 3, 4}, {4, 4, 5}, {8, 8, 9}, {9, 127, 0xFF}}},
    {"overlap_later_line_wins",
     "overlap.hex",
     true,
     Sizes(128, 1, 116),
     128,
     {{0, 3, 0xAA}, {4, 11, 0xBB}, {12, 127, 0xFF}}},
    {"lower_case_hex",
     "lower-case.hex",
     true,
     Sizes(256, 2, 81),
     256,
     {{0xAB, 0xAB, 0xDE}, {0xAC, 0xAC, 0xAD}, {0xAD, 0xAD, 0xBE}, {0xAE, 0xAE, 0xEF}}},
    {"non_hex_character_counts_as_0",
     "non-hex-character.hex",
     true,
     Sizes(128, 1, 126),
     128,
     {{0, 0, 0x01}, {1, 1, 0xA0}}},
    {"wrong_checksum_on_line_3",
     "bad-checksum-line-3.hex",
     false,
     {"> CheckSum error in .hex file, line 3"},
     12,
     {{0, 3, 1}, {4, 7, 2}, {8, 11, 3}, {12, 15, 0}}},
    {"blank_line",
     "blank-line-2.hex",
     false,
     {"> Format error in .hex file, line 2", "> Line length error in .hex file, line 2"},
     4,
     {{0, 3, 1}, {4, 7, 0}}},
    {"one_character_too_long",
     "one-char-too-long.hex",
     false,
     {"> Line length error in .hex file, line 2"},
     8,
     {{4, 7, 7}}},
    {"wrong_first_character",
     "wrong-first-character.hex",
     false,
     {"> Format error in .hex file, line 1"},
     0x24,
     {{0x20, 0x23, 0x99}}},
    {"line_shorter_than_its_count",
     "short-line.hex",
     false,
     {"> Line length error in .hex file, line 2"},
     4,
     {{0, 3, 1}, {4, 20, 0}}},
    {"line_of_two_characters",
     "two-char-line.hex",
     false,
     {"> Line length error in .hex file, line 1"},
     0,
     {{0, 20, 0}}},
};

// ASSERT_EQ ends the helper at the first wrong byte, so a broken image reports one address rather
// than thousands.
void ExpectBytes(const LoadRun& run, const std::vector<ByteRange>& ranges) {
    for (const auto& r : ranges) {
        for (std::size_t a = r.first; a <= r.last; ++a) {
            ASSERT_EQ(run.image[a], r.value) << "image byte " << a;
        }
    }
}

class LoadFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(LoadFixture, ResultLogImageAndDataBin) {
    const FixtureCase& c = GetParam();
    Loader loader;
    // EncodePexText encrypts the fixture with the same passphrase the Loader's cipher is keyed
    // with.
    const LoadRun run = loader.Load(EncodePexText(Fixture(c.fixture), kPassphrase));

    EXPECT_EQ(run.result, c.result);
    ASSERT_FALSE(run.log.empty());
    // The first log line always names the .pex path; only the lines after it differ from case to
    // case.
    EXPECT_EQ(run.log.front(), "> Loading file :  " + run.pexPath);
    EXPECT_EQ(Lines(run.log.begin() + 1, run.log.end()), c.log);
    EXPECT_EQ(run.imageSize, c.imageSize);
    ExpectBytes(run, c.bytes);
    EXPECT_FALSE(run.dataBinLeft) << "data.bin must be gone after the load";
    if (c.result) {
        EXPECT_EQ(run.shown, 1);
        // The shown data.bin holds exactly the first imageSize image bytes, the 0xFF fill
        // included.
        EXPECT_EQ(run.shownBytes,
                  std::string(run.image.begin(), run.image.begin() + run.imageSize));
        EXPECT_FALSE(loader.cipher.Keyed()) << "a successful load wipes the cipher";
        // Wiping leaves every byte of the state table at 0xFF.
        for (auto b : loader.cipher.StateTable()) ASSERT_EQ(b, 0xFF);
    } else {
        // A failed load never shows an image.
        EXPECT_EQ(run.shown, 0);
        EXPECT_TRUE(loader.cipher.Keyed()) << "a failed load leaves the cipher as it is";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LoadFixture, testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

// Variants of the ".pex" text itself: line ends, Ctrl-Z, Base64 padding.
struct PexCase {
    const char* name;
    Lines records;
    // Turns the Base64 lines from EncryptPexLines, one per record, into file text in the layout
    // under test.
    std::function<std::string(const Lines& base64Lines)> write;
    bool result;
    Lines log;
    std::int64_t imageSize;
};

void PrintTo(const PexCase& c, std::ostream* os) {
    *os << c.name;
}

// Drops the trailing '=' of every line, to give Base64 without its padding.
Lines StripPadding(Lines lines) {
    for (auto& l : lines) {
        while (!l.empty() && l.back() == '=') l.pop_back();
    }
    return lines;
}

const Lines kThreeRecords = {":0400000001020304F2", ":0400040005060708DE", ":00000001FF"};
// Record texts of 15 characters (count 2): a multiple of 3, so Base64 has no '='.
const Lines kNoPadRecords = {":02000000ABCD86", ":020002001234B6"};

const PexCase kPexCases[] = {
    {"crlf", kThreeRecords, [](const Lines& l) { return JoinLines(l, "\r\n"); }, true,
     Sizes(128, 1, 120), 128},
    {"lf_only", kThreeRecords, [](const Lines& l) { return JoinLines(l, "\n"); }, true,
     Sizes(128, 1, 120), 128},
    {"cr_only", kThreeRecords, [](const Lines& l) { return JoinLines(l, "\r"); }, true,
     Sizes(128, 1, 120), 128},
    {"no_final_line_end", kThreeRecords, [](const Lines& l) { return JoinLines(l, "\r\n", false); },
     true, Sizes(128, 1, 120), 128},
    {"ctrl_z_at_line_start_ends_file", kThreeRecords,
     [](const Lines& l) { return l[0] + "\r\n" + l[1] + "\r\n\x1A" + "garbage\r\n\r\n"; }, true,
     Sizes(128, 1, 120), 128},
    {"ctrl_z_after_last_line", kThreeRecords,
     [](const Lines& l) { return JoinLines(l, "\r\n", false) + "\x1A\r\n\r\nnot base64"; }, true,
     Sizes(128, 1, 120), 128},
    {"blank_line_after_ctrl_z_is_never_read", kThreeRecords,
     [](const Lines& l) { return l[0] + "\x1A\r\n\r\n"; }, true, Sizes(128, 1, 124), 128},
    {"missing_base64_padding",
     kThreeRecords,
     [](const Lines& l) { return JoinLines(StripPadding(l), "\r\n"); },
     false,
     {"> Line length error in .hex file, line 1"},
     0},
    {"no_padding_needed", kNoPadRecords,
     [](const Lines& l) { return JoinLines(StripPadding(l), "\r\n"); }, true, Sizes(128, 1, 124),
     128},
    {"blank_pex_line",
     kThreeRecords,
     [](const Lines& l) { return l[0] + "\r\n\r\n" + l[1]; },
     false,
     {"> Format error in .hex file, line 2", "> Line length error in .hex file, line 2"},
     4},
    {"line_of_three_characters",
     kThreeRecords,
     [](const Lines& l) { return l[0] + "\r\nQUJ\r\n" + l[1]; },
     false,
     {"> Format error in .hex file, line 2", "> Line length error in .hex file, line 2"},
     4},
};

class LoadPexText : public testing::TestWithParam<PexCase> {};

TEST_P(LoadPexText, SameResultWhateverTheLayout) {
    const PexCase& c = GetParam();
    Loader loader;
    const LoadRun run = loader.Load(c.write(EncryptPexLines(c.records, kPassphrase)));
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(Lines(run.log.begin() + 1, run.log.end()), c.log);
    EXPECT_EQ(run.imageSize, c.imageSize);
    EXPECT_FALSE(run.dataBinLeft);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoadPexText, testing::ValuesIn(kPexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a load reports beyond its result, and the cause the updater refuses a file for. The
// result and the log stay as specified: every case here loads with true.
struct ReportCase {
    const char* name;
    Lines records;
    std::function<std::string(const Lines& base64Lines)> write;
    // False when a Ctrl-Z or the end of the text comes before the end record.
    bool endRecordRead;
    // 0 while all data share one upper address; otherwise the line of the address record in force
    // when data under a new upper address first appear.
    int secondUpperAddressLine;
    const char* cause;  // "" when the file may be flashed
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

std::string CrLf(const Lines& l) {
    return JoinLines(l, "\r\n");
}

const Lines kDataRecords = {":0400000001020304F2", ":0400040005060708DE"};
const char kEndRecord[] = ":00000001FF";
const char kIncomplete[] = "No end-of-file record: the file is incomplete";

// Appends after to a copy of before.
Lines With(Lines before, const Lines& after) {
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

const ReportCase kReportCases[] = {
    {"complete", With(kDataRecords, {kEndRecord}), CrLf, true, 0, ""},
    {"cut_at_a_line_end", kDataRecords, CrLf, false, 0, kIncomplete},
    {"cut_without_a_final_line_end", kDataRecords,
     [](const Lines& l) { return JoinLines(l, "\r\n", false); }, false, 0, kIncomplete},
    {"ctrl_z_before_the_end_record", With(kDataRecords, {kEndRecord}),
     [](const Lines& l) { return l[0] + "\r\n" + l[1] + "\r\n\x1A" + l[2] + "\r\n"; }, false, 0,
     kIncomplete},
    {"end_record_then_more_data", With({kEndRecord}, kDataRecords), CrLf, true, 0, ""},
    // Data under one upper address, whatever it is, load at their 16-bit addresses.
    {"extended_linear_0001_for_all_data",
     With({":020000040001F9"}, With(kDataRecords, {kEndRecord})), CrLf, true, 0, ""},
    {"extended_linear_0000", With({":020000040000FA"}, With(kDataRecords, {kEndRecord})), CrLf,
     true, 0, ""},
    {"extended_segment_1000_for_all_data",
     With({":020000021000EC"}, With(kDataRecords, {kEndRecord})), CrLf, true, 0, ""},
    {"same_upper_address_set_twice",
     {":020000040001F9", kDataRecords[0], ":020000040001F9", kDataRecords[1], kEndRecord}, CrLf,
     true, 0, ""},
    {"upper_address_changed_after_the_last_data",
     With(kDataRecords, {":020000040001F9", kEndRecord}), CrLf, true, 0, ""},
    {"upper_address_changed_and_back_before_data",
     {":020000040001F9", ":020000040000FA", kDataRecords[0], kDataRecords[1], kEndRecord}, CrLf,
     true, 0, ""},
    // Data under two upper addresses would fold onto the same image bytes.
    {"zero_then_extended_linear_0001_on_line_2",
     {kDataRecords[0], ":020000040001F9", kDataRecords[1], kEndRecord},
     CrLf,
     true,
     2,
     "Data under a second upper address in line 2"},
    {"extended_linear_0001_then_0000_on_line_3",
     {":020000040001F9", kDataRecords[0], ":020000040000FA", kDataRecords[1], kEndRecord},
     CrLf,
     true,
     3,
     "Data under a second upper address in line 3"},
    {"extended_segment_on_line_2",
     {kDataRecords[0], ":020000021000EC", kDataRecords[1], kEndRecord},
     CrLf,
     true,
     2,
     "Data under a second upper address in line 2"},
    {"first_change_named_of_three_upper_addresses",
     {":020000040001F9", kDataRecords[0], ":020000040002F8", ":020000040003F7", kDataRecords[1],
      ":020000040004F6", kDataRecords[0], kEndRecord},
     CrLf,
     true,
     4,
     "Data under a second upper address in line 4"},
    {"second_upper_address_and_no_end_record",
     {kDataRecords[0], ":020000040001F9", kDataRecords[1]}, CrLf, false, 2,
     "Data under a second upper address in line 2"},
    {"end_record_only", {kEndRecord}, CrLf, true, 0, "No data records: the image is empty"},
};

class LoadReport : public testing::TestWithParam<ReportCase> {};

TEST_P(LoadReport, SaysWhetherTheFileMayBeFlashed) {
    const ReportCase& c = GetParam();
    Loader loader;
    const std::string pex =
        loader.dir.Write("quenmar.pex", c.write(EncryptPexLines(c.records, kPassphrase)));
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 0;
    Lines log;
    // No showImage callback: this test checks only the report, not data.bin.
    FirmwareLoadIo io{[&](const std::string& l) { log.push_back(l); }, {}};
    FirmwareLoadReport report;
    report.failedLine = 99;  // every field is set by the load
    ASSERT_TRUE(
        LoadFirmwareFile(pex, loader.workDir, loader.cipher, image.data(), size, io, &report));
    EXPECT_EQ(log.size(), 4u) << "the loader logs what it always logs, nothing more";
    EXPECT_EQ(report.failedLine, 0);
    EXPECT_EQ(report.endRecordRead, c.endRecordRead);
    EXPECT_EQ(report.secondUpperAddressLine, c.secondUpperAddressLine);
    // UnsafeImageCause judges from the report and the image size; "" means the file may be
    // flashed. A file with only the end record loads with size 0 and gets the empty-image cause.
    EXPECT_EQ(UnsafeImageCause(report, size), c.cause);
    EXPECT_EQ(FirstLineFailureHint(report), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadReport, testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadFirmwareFile, FailedFirstLineGetsThePassphraseHint) {
    const struct {
        const char* name;
        std::string pex;
        int failedLine;
        const char* hint;
    } cases[] = {
        {"other_passphrase", EncodePexText(Fixture("data-0-199.hex"), "another one"), 1,
         "Line 1 fails its checks: the file is damaged or was made with another passphrase"},
        {"checksum_on_line_3", EncodePexText(Fixture("bad-checksum-line-3.hex"), kPassphrase), 3,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folders and a freshly keyed cipher.
        Loader loader;
        const std::string pex = loader.dir.Write("quenmar.pex", c.pex);
        std::vector<std::uint8_t> image(kImageCapacity);
        std::int64_t size = 0;
        FirmwareLoadReport report;
        EXPECT_FALSE(
            LoadFirmwareFile(pex, loader.workDir, loader.cipher, image.data(), size, {}, &report));
        EXPECT_EQ(report.failedLine, c.failedLine);
        EXPECT_EQ(report.linesRead, c.failedLine);
        EXPECT_EQ(FirstLineFailureHint(report), c.hint);
    }
}

// A link left in place of "data.bin" is replaced as a link: the file it points to keeps its
// content, and nothing is left in the working folder.
TEST(LoadFirmwareFile, DataBinLinkIsNeverWrittenThrough) {
    Loader loader;
    const std::string outside = loader.dir.Write("outside.bin", "keep");
    std::error_code linked;
    // The error_code overload lets systems that refuse symbolic links skip the test instead of
    // throwing.
    std::filesystem::create_symlink(outside, loader.workDir + "data.bin", linked);
    if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
    const std::string pex = loader.dir.Write(
        "quenmar.pex", EncodePexText(With(kDataRecords, {kEndRecord}), kPassphrase));
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 0;
    ASSERT_TRUE(LoadFirmwareFile(pex, loader.workDir, loader.cipher, image.data(), size, {}));
    EXPECT_EQ(ReadTextLines(outside), Lines{"keep"});
    // An empty folder shows that the link itself is gone as well, not only its target left alone.
    EXPECT_TRUE(std::filesystem::is_empty(loader.workDir));
}

// A line of megabytes costs no more memory than a short one, and fails as it would whole.
TEST(LoadFirmwareFile, OverlongLineFailsItsChecksAsAWhole) {
    const Lines lines = EncryptPexLines(With(kDataRecords, {kEndRecord}), kPassphrase);
    Loader loader;
    const LoadRun run =
        loader.Load(lines[0] + "\r\n" + lines[1] + std::string(8 << 20, 'A') + "\r\n" + lines[2]);
    EXPECT_FALSE(run.result);
    EXPECT_EQ(Lines(run.log.begin() + 1, run.log.end()),
              (Lines{"> Line length error in .hex file, line 2"}));
    EXPECT_EQ(run.imageSize, 8);
}

TEST(LoadFirmwareFile, ImageIsNeverCleared) {
    Loader loader;
    LoadRun before;
    // Every byte starts at 0x5C, so any byte the load writes stands out.
    std::fill(before.image.begin(), before.image.end(), 0x5C);
    const LoadRun run =
        loader.Load(EncodePexText(Fixture("two-records-gap.hex"), kPassphrase), std::move(before));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.image[16], 0x5C) << "a gap keeps what the buffer held";
    // 300 lies in the 0xFF fill from 272 to 383.
    EXPECT_EQ(run.image[300], 0xFF);
    EXPECT_EQ(run.image[384], 0x5C) << "nothing is written past the padded image";
    EXPECT_EQ(run.image[kImageCapacity - 1], 0x5C);
}

TEST(LoadFirmwareFile, HighestAddressGivesTheLargestImage) {
    // 255 bytes at 0xFFFF end at 65,790: padded to 65,792 = 514 blocks.
    Loader loader;
    const LoadRun run = loader.Load(
        EncodePexText({testsupport::HexRecord(0x00, 0xFFFF, std::vector<std::uint8_t>(255, 0x5A))}, kPassphrase));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(Lines(run.log.begin() + 1, run.log.end()), Sizes(65792, 514, 2));
    EXPECT_EQ(run.image[65535], 0x5A);
    EXPECT_EQ(run.image[65789], 0x5A);
    EXPECT_EQ(run.image[65790], 0xFF);
    EXPECT_EQ(run.image[65791], 0xFF);
    // 65792 is the first byte past the padded image and keeps the zero the LoadRun buffer started
    // with.
    EXPECT_EQ(run.image[65792], 0x00);
}

TEST(LoadFirmwareFile, SecondLoadFindsTheCipherWiped) {
    Loader loader;
    const std::string pex = EncodePexText(Fixture("data-0-199.hex"), kPassphrase);
    ASSERT_TRUE(loader.Load(pex).result);
    // The first load wiped the cipher, so the second one throws ECipherError instead of returning
    // false.
    EXPECT_THROW_MSG(loader.Load(pex), ECipherError, "Cipher not initialized");
}

TEST(LoadFirmwareFile, WrongPassphraseFailsTheChecks) {
    Loader loader;
    const LoadRun run = loader.Load(EncodePexText(Fixture("data-0-199.hex"), "wrong"));
    EXPECT_FALSE(run.result);
    // Even when the checks fail, no data.bin is left behind.
    EXPECT_FALSE(run.dataBinLeft);
}

TEST(LoadFirmwareFile, ShortWriteOfDataBinReportsStreamWriteError) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that refuses every byte (/dev/full)";
#endif
    Loader loader;
    const std::string pexPath =
        loader.dir.Write("quenmar.pex", EncodePexText(Fixture("data-0-199.hex"), kPassphrase));
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 0;
    Lines log;
    FirmwareLoadIo io{[&](const std::string& l) { log.push_back(l); }, {}};
#ifndef _WIN32
    // Files of this process may hold no more than 100 bytes while the image is written: the
    // write stops short as on a full disk. (data.bin is made new, so a link to /dev/full would
    // only be replaced.)
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored because crossing the file size limit would otherwise end the process;
    // ignored, the write just comes back short.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto e = CaughtError<EInOutError>([&] {
        LoadFirmwareFile(pexPath, loader.workDir, loader.cipher, image.data(), size, io);
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(e.has_value());
    EXPECT_STREQ(e->what(), "Stream write error");
#endif
    // The size is already set when the write of data.bin fails.
    EXPECT_EQ(size, 256);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(loader.workDir + "data.bin")))
        << "the half-written data.bin is removed";
}

TEST(LoadFirmwareFile, MissingFirmwareFileRaisesTheSystemReason) {
    Loader loader;
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 77;
    const auto e = CaughtError<EInOutError>([&] {
        LoadFirmwareFile(loader.dir.File("absent.pex"), loader.workDir, loader.cipher, image.data(),
                         size, {});
    });
    if (e) {
        EXPECT_NE(std::string(e->what()).find("No such file or directory"), std::string::npos);
    }
    // A load that fails to open the .pex file leaves the cipher keyed.
    EXPECT_TRUE(loader.cipher.Keyed());
}

TEST(LoadFirmwareFile, MissingWorkingFolderRaisesTheSystemReason) {
    Loader loader;
    const std::string pexPath =
        loader.dir.Write("quenmar.pex", EncodePexText(Fixture("eof-only.hex"), kPassphrase));
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 0;
    const auto e = CaughtError<EInOutError>([&] {
        // The working folder does not exist, so creating data.bin fails and the error names that
        // file. On Windows, Code() holds the Windows error value instead of errno.
        LoadFirmwareFile(pexPath, loader.dir.File("absent") + "/", loader.cipher, image.data(),
                         size, {});
    });
    if (e) {
#ifdef _WIN32
        EXPECT_EQ(e->Code(), ERROR_PATH_NOT_FOUND) << e->what();
#else
        EXPECT_NE(std::string(e->what()).find("No such file or directory"), std::string::npos);
#endif
        EXPECT_NE(std::string(e->what()).find("data.bin"), std::string::npos);
    }
}

TEST(LoadFirmwareFile, CallbacksMayBeEmpty) {
    Loader loader;
    const std::string pexPath =
        loader.dir.Write("quenmar.pex", EncodePexText(Fixture("data-0-199.hex"), kPassphrase));
    std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t size = 0;
    // An empty FirmwareLoadIo has neither a log nor a showImage callback, and the load still
    // succeeds.
    EXPECT_TRUE(LoadFirmwareFile(pexPath, loader.workDir, loader.cipher, image.data(), size, {}));
    EXPECT_EQ(size, 256);
}

// An independent Intel HEX reader: srec_cat turns the same HEX file into a binary image
// filled with 0xFF up to the padded size; the loader's image must match it byte for byte.
std::string SrecCatImage(const std::string& hexPath, std::int64_t paddedSize, const TempDir& dir) {
    const std::string out = dir.File("srec.bin");
    // Both paths are single-quoted for the shell, and srec_cat must exit with 0. It fills gaps
    // with 0xFF too, while the loader leaves gaps as the buffer held them, so only data running
    // without gaps from address 0 can match.
    const std::string command = "srec_cat -Disable_Sequence_Warnings '" + hexPath +
                                "' -intel -fill 0xFF 0 " + std::to_string(paddedSize) + " -o '" +
                                out + "' -binary";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadWholeFile(out);
}

std::string LoadedImage(const std::string& hexPath, std::int64_t& size) {
    Loader loader;
    // The loader's image comes from a fresh zero-filled buffer and is cut to the reported size.
    const LoadRun run = loader.Load(EncodePexText(ReadTextLines(hexPath), kPassphrase));
    EXPECT_TRUE(run.result);
    size = run.imageSize;
    return std::string(run.image.begin(), run.image.begin() + run.imageSize);
}

#ifdef _WIN32
// The comparison needs the build host's srec_cat, which a Windows program cannot start.
#define SKIP_WITHOUT_SREC_CAT() \
    GTEST_SKIP() << "srec_cat, the independent reader, is a build host program"
#else
#define SKIP_WITHOUT_SREC_CAT()
#endif

TEST(LoadFirmwareFile, SampleFirmwareMatchesSrecCat) {
    std::int64_t size = 0;
    const std::string hexPath = TestDataFile("sample-firmware.hex");
    const std::string image = LoadedImage(hexPath, size);
    // 6016 bytes are 47 packets of 128.
    EXPECT_EQ(size, 6016);
    SKIP_WITHOUT_SREC_CAT();
    TempDir dir;
    EXPECT_EQ(image, SrecCatImage(hexPath, size, dir));
}

TEST(LoadFirmwareFile, RandomContiguousFirmwareMatchesSrecCat) {
    // 9,999 bytes in 32-byte records written out of order, LF line ends.
    std::mt19937 rng(4242);
    std::vector<std::uint8_t> data(9999);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Lines records = testsupport::HexDataRecords(data, 32);
    records.pop_back();  // the end record stays last
    std::shuffle(records.begin(), records.end(), rng);
    records.push_back(testsupport::kHexEndRecord);
    TempDir dir;
    const std::string hexPath = dir.Write("random.hex", JoinLines(records, "\n"));
    std::int64_t size = 0;
    const std::string image = LoadedImage(hexPath, size);
    // 9,999 bytes round up to 79 packets of 128, which is 10,112 bytes, with 113 bytes of 0xFF
    // fill.
    EXPECT_EQ(size, 10112);
    SKIP_WITHOUT_SREC_CAT();
    EXPECT_EQ(image, SrecCatImage(hexPath, size, dir));
}

}  // namespace
