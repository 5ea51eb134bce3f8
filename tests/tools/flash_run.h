// Runs of the built quenmar-flash for the JSON and fleet tests: a private home and configuration
// folder, the serial port list through QUENMAR_SERIAL_PORTS, output in files, and the sample
// firmware with the image a device must receive for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/pex_writer.h"
#include "support/child_process.h"
#include "support/hex_records.h"
#include "support/temp_dir.h"

namespace flashrun {

using namespace std::chrono_literals;

// Distinctive: any echo of it in the tool's output is found.
inline constexpr char kPassphrase[] = "Mq4!quokka-Veil";

// The records of tests/data/sample-firmware.hex, without their line ends.
inline std::vector<std::string> SampleRecords() {
    return testsupport::ReadHexRecords(TestDataFile("sample-firmware.hex"));
}

// The image a device must receive for `records`, worked out independently of the loader: data
// records at their 16-bit address on a zeroed buffer up to the highest end, then 0xFF up to a
// whole number of 128-byte blocks.
inline std::vector<std::uint8_t> ExpectedImage(const std::vector<std::string>& records) {
    std::vector<std::uint8_t> image(0x10000 + 0x100, 0);
    std::size_t end = 0;
    for (const std::string& record : records) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i + 1 < record.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(record.substr(i, 2), nullptr, 16)));
        if (bytes.size() < 5 || bytes[3] != 0x00) continue;
        const std::size_t address = bytes[1] << 8 | bytes[2];
        std::copy(bytes.begin() + 4, bytes.begin() + 4 + bytes[0], image.begin() + address);
        end = std::max(end, address + bytes[0]);
    }
    image.resize(end);
    while (image.size() % 128 != 0) image.push_back(0xFF);
    return image;
}

struct RunResult {
    testsupport::ChildExit exit;
    std::string out;
    std::string err;
    double seconds = 0;

    bool Exited(int code) const { return exit.exited && exit.exitCode == code; }
    bool OutHas(const std::string& part) const { return out.find(part) != std::string::npos; }
    bool ErrHas(const std::string& part) const { return err.find(part) != std::string::npos; }
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    return os << "\n--- exit " << (r.exit.timedOut ? "TIMED OUT " : "") << r.exit.exitCode << " signal "
              << r.exit.signal << " after " << r.seconds << " s\n--- stdout\n"
              << r.out << "--- stderr\n"
              << r.err << "---";
}

class FlashRun : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.File("home");
        std::filesystem::create_directories(home_ + "/.config");
        runtime_ = dir_.File("runtime");
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }

    std::string WritePex(const std::string& name, const std::vector<std::string>& records) {
        return dir_.Write(name, EncodePexText(records, kPassphrase));
    }

    struct Started {
        std::unique_ptr<testsupport::ChildProcess> tool;
        std::string stem;
        std::string Out() const { return ReadWholeFile(stem + ".out"); }
    };

    Started Start(const std::vector<std::string>& args, const std::string& serialPorts,
                  const std::map<std::string, std::string>& extraEnv = {}) {
        std::map<std::string, std::string> env = extraEnv;
        env.insert({"QUENMAR_SERIAL_PORTS", serialPorts});
        return StartProgram(std::string(QUENMAR_BIN_DIR) + "/quenmar-flash", args, env);
    }

    // `program` (a shell that starts the tool in a way of its own) in the tool's environment.
    Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv = {}) {
        std::map<std::string, std::string> env = extraEnv;
        env.insert({{"HOME", home_},
                                               {"XDG_CONFIG_HOME", home_ + "/.config"},
                                               {"XDG_RUNTIME_DIR", runtime_},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"QUENMAR_SERIAL_PORTS", ""}});
        if (std::getenv("LSAN_OPTIONS") == nullptr)
            env["LSAN_OPTIONS"] = "suppressions=" + std::string(QUENMAR_TEST_DATA_DIR) + "/../lsan.supp";
        Started s;
        s.stem = dir_.File("flash-" + std::to_string(++runs_));
        s.tool = std::make_unique<testsupport::ChildProcess>(
            program, args,
            testsupport::EnvironmentWith(env, {"DISPLAY", "WAYLAND_DISPLAY"}), s.stem + ".out",
            s.stem + ".err");
        return s;
    }

    // Waits for the run; checks that the passphrase shows nowhere and no sanitizer spoke.
    RunResult Finish(Started& s, std::chrono::milliseconds limit = 90s) {
        RunResult r;
        r.exit = s.tool->Wait(limit);
        s.tool.reset();
        r.out = ReadWholeFile(s.stem + ".out");
        r.err = ReadWholeFile(s.stem + ".err");
        EXPECT_FALSE(r.OutHas(kPassphrase) || r.ErrHas(kPassphrase)) << "passphrase shown" << r;
        EXPECT_FALSE(r.exit.timedOut) << r;
        EXPECT_FALSE(r.ErrHas("Sanitizer") || r.ErrHas("runtime error:")) << r;
        return r;
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& serialPorts) {
        Started s = Start(args, serialPorts);
        return Finish(s);
    }

    TempDir dir_;
    std::string home_;
    std::string runtime_;
    int runs_ = 0;
};

}  // namespace flashrun
