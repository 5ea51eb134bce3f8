// The report file: what a line holds, a file that cannot be written, and many writers (processes
// and threads, each with its own descriptor) appending thousands of long lines at once.
#include "station/report_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quenmar::station {
namespace {

// Builds the firmware facts and station fields that each report line carries: the name, a size of
// 8192, a digest of 64 'a' characters, an optional trusted comment, then "1.0" and "bench-7". The
// line test reads these back as file, size, sha256, trusted_comment, version and host.
ReportContext Context(std::optional<std::string> trusted = std::nullopt) {
    return {{"quenmar.pex", 8192, std::string(64, 'a'), std::move(trusted)}, "1.0", "bench-7"};
}

// A failed try with fixed numbers. It lasts 4125 ms, so the end time shows 00:04.375 against a
// start at 00:00.250. The 4.12345 seconds is expected back rounded to 4.123, and 12 of 64 blocks
// went out.
TryRecord Record(const std::string& port, int attempt = 1) {
    TryRecord r;
    r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800250));
    r.end = r.start + std::chrono::milliseconds(4125);
    r.port = port;
    r.attempt = attempt;
    r.result.kind = OutcomeKind::Failed;
    r.result.blocksSent = 12;
    r.result.blocksTotal = 64;
    r.result.seconds = 4.12345;
    r.reason = "Block 13 refused 10 times";
    return r;
}

// Reads the file back line by line with the newlines stripped, so each entry should parse as one
// JSON document on its own.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ReportLine, HoldsTheTryAndTheFirmwareAndLeavesOutWhatIsUnknown) {
    TryRecord r = Record("/dev/ttyUSB0", 2);
    nlohmann::json line = nlohmann::json::parse(ReportLine(Context(), r));
    EXPECT_EQ(line["start"], "2024-05-01T12:00:00.250Z");
    EXPECT_EQ(line["end"], "2024-05-01T12:00:04.375Z");
    EXPECT_EQ(line["port"], "/dev/ttyUSB0");
    EXPECT_EQ(line["file"], "quenmar.pex");
    EXPECT_EQ(line["size"], 8192);
    EXPECT_EQ(line["sha256"], std::string(64, 'a'));
    EXPECT_EQ(line["try"], 2);
    EXPECT_EQ(line["outcome"], "failed");
    EXPECT_EQ(line["blocks"], 12);
    EXPECT_DOUBLE_EQ(line["seconds"].get<double>(), 4.123);
    EXPECT_EQ(line["reason"], "Block 13 refused 10 times");
    EXPECT_EQ(line["version"], "1.0");
    EXPECT_EQ(line["host"], "bench-7");
    EXPECT_FALSE(line.contains("usb")) << "a port without USB facts has no usb field";
    EXPECT_FALSE(line.contains("serial"));
    EXPECT_FALSE(line.contains("trusted_comment")) << "an unsigned file has no trusted comment";

    // Filling in the USB facts and passing a trusted comment makes the three optional fields
    // appear, each with its value unchanged.
    r.usb = {"0403:6001", "A50285BI", "FTDI", "FT232R USB UART"};
    line = nlohmann::json::parse(ReportLine(Context("timestamp:1714564800 file:quenmar.pex"), r));
    EXPECT_EQ(line["usb"], "0403:6001");
    EXPECT_EQ(line["serial"], "A50285BI");
    EXPECT_EQ(line["trusted_comment"], "timestamp:1714564800 file:quenmar.pex");
}

TEST(ReportLine, AnOddSerialNumberStillGivesOneValidLine) {
    TryRecord r = Record("/dev/ttyUSB0");
    // The serial holds an invalid UTF-8 byte, a raw newline and a quote. Whatever ReportLine does
    // with them, the text must keep no raw newline and must still parse.
    r.usb.serialNumber = std::string("A\xff\n\"B", 5);
    const std::string text = ReportLine(Context(), r);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
}

TEST(ReportWriter, AppendsLinesToWhatIsThere) {
    TempDir dir;
    // The file starts with one earlier line, which must survive: the writer appends and does not
    // truncate.
    const std::string path = dir.Write("report.jsonl", "{\"earlier\":true}\n");
    {
        // The writer lives in its own block so that it is gone before the file is read back.
        ReportWriter writer(path, Context());
        writer.Append(Record("/dev/a"));
        writer.Append(Record("/dev/b"));
    }
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["port"], "/dev/b");
}

TEST(ReportWriter, AFileThatCannotBeWrittenIsRefusedAtTheStartNamingItsCause) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    struct Bad {
        std::string path;
        const char* cause;
        bool notAFile;  // refused for what it is, not for a failed open
    };
    // Each cause is the exact text after "cannot write the report <path>: ". The first four paths
    // are refused for their file type; the missing folder fails at the open and gives the system's
    // error text.
    const Bad cases[] = {
        {dir.Path().string(), "it is a folder, not a regular file", true},
        // No reader: an open for writing would wait for one, forever.
        {dir.File("fifo"), "it is a FIFO, not a regular file", true},
        {"/dev/null", "it is a character device, not a regular file", true},
        {"/dev/full", "it is a character device, not a regular file", true},
        {dir.File("missing/report.jsonl"), "No such file or directory", false},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.path);
        // Construction alone must throw; reaching the next line means the bad path was accepted.
        try {
            ReportWriter writer(bad.path, Context());
            ADD_FAILURE() << "no error";
        } catch (const ReportNotAFile& error) {
            EXPECT_TRUE(bad.notAFile);
            EXPECT_EQ(std::string(error.what()),
                      "cannot write the report " + bad.path + ": " + bad.cause);
        } catch (const ReportError& error) {
            EXPECT_FALSE(bad.notAFile);
            EXPECT_EQ(std::string(error.what()),
                      "cannot write the report " + bad.path + ": " + bad.cause);
        }
    }
}

// A real short write from the kernel (the file size limit, SIGXFSZ ignored; a full disk gives
// ENOSPC the same way), in a child process so that the limit is its alone: the fragment is cut
// off, the line is kept, and goes in whole before the next one once there is room.
TEST(ReportWriter, AShortWriteLeavesNoFragmentAndTheLineGoesInOnceThereIsRoom) {
    TempDir dir;
    const std::string path = dir.File("report.jsonl");
    const std::string before = "{\"earlier\":true}\n";
    std::ofstream(path) << before;
    // The child alone gets the lowered file size limit and the ignored signal, so the test process
    // keeps writing normally.
    const pid_t child = ::fork();
    if (child == 0) {
        // Each failed check exits with its own number, counting from 1, which the parent prints.
        // _exit skips the exit handlers the child copied from the test runner.
        int step = 1;
        const auto check = [&step](bool ok) {
            if (!ok) ::_exit(step);
            ++step;
        };
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit leaves only 20 bytes past the earlier line, less than any report line, so the
        // kernel cuts the first append short.
        const rlimit full{before.size() + 20, RLIM_INFINITY};
        check(::setrlimit(RLIMIT_FSIZE, &full) == 0);
        ReportWriter writer(path, Context());
        // Append returns false on the short write, and the size check after it shows that no part
        // of the line remains.
        check(!writer.Append(Record("/dev/a")));
        check(std::filesystem::file_size(path) == before.size());
        // The failed line is kept in Unwritten, and Failure names the path and the kernel's "File
        // too large" text.
        check(writer.Unwritten().size() == 1);
        check(writer.Failure() == "cannot write the report " + path + ": File too large");
        // A second append made while the first line is still pending also fails and queues behind
        // it, making two.
        check(!writer.Append(Record("/dev/b")));
        check(writer.Unwritten().size() == 2);
        const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
        check(::setrlimit(RLIMIT_FSIZE, &room) == 0);
        // With the limit lifted, Retry writes both pending lines, /dev/a then /dev/b, and the
        // parent checks that they follow the earlier line.
        check(writer.Retry());
        check(writer.Unwritten().empty());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code names the check that failed, counting from 1.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "failed at check " << WEXITSTATUS(status);
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["port"], "/dev/a");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["port"], "/dev/b");
}

// 4 processes x 2 threads x 600 lines of about 4 KiB each, every writer with its own descriptor:
// lines larger than a pipe's atomic size, so only the lock keeps them whole.
TEST(ReportWriter, ManyWritersAtOnceLoseAndSplitNothing) {
    TempDir dir;
    const std::string path = dir.File("shared.jsonl");
    // 4 × 2 × 600 gives 4800 lines, each with a 4000-character reason, well past a pipe's atomic
    // write size.
    constexpr int kProcesses = 4;
    constexpr int kThreads = 2;
    constexpr int kLines = 600;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                // Each thread opens its own ReportWriter, so no two writers share a descriptor or
                // any in-process state.
                threads.emplace_back([&, t] {
                    try {
                        ReportWriter writer(path, Context());
                        for (int i = 0; i < kLines; ++i) {
                            // The port "p<process>t<thread>" and the try number i make each line
                            // unique. The reason's letter, 'a' for process 0 and 'b' for process
                            // 1, ties the body to its writer.
                            TryRecord r = Record("p" + std::to_string(p) + "t" + std::to_string(t));
                            r.attempt = i;
                            r.reason = std::string(4000, static_cast<char>('a' + p));
                            writer.Append(r);
                        }
                    } catch (...) {
                        ++failures;
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<std::string> lines = Lines(path);
    // The count catches lost lines; a split or merged line would also change the count or fail to
    // parse below.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kThreads * kLines));
    std::set<std::string> seen;
    for (const std::string& text : lines) {
        nlohmann::json line;
        try {
            line = nlohmann::json::parse(text);
        } catch (const std::exception& error) {
            FAIL() << "a line is not JSON (" << error.what() << "): " << text.substr(0, 80);
        }
        const std::string port = line["port"];
        // port[1] is the process digit, so a reason mixed with another process's letter fails
        // here.
        EXPECT_EQ(line["reason"], std::string(4000, static_cast<char>('a' + (port[1] - '0'))));
        // A repeated port#try key means a line was written twice.
        EXPECT_TRUE(seen.insert(port + "#" + std::to_string(line["try"].get<int>())).second)
            << "a line twice: " << port;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kThreads * kLines));
}

}  // namespace
}  // namespace quenmar::station
