// bench-xmodem: sends a largest-size image (514 blocks of 128 bytes) to device-sim at line rate,
// once to a receiver that never answers (the fixed pace) and once to one that acknowledges each
// block, and prints both times against the time the bytes need on the line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "paced_line.h"
#include "support/sim_process.h"

namespace {

namespace boot = quenmar::boot;
namespace testing = quenmar::boot::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBlocks = 514;
constexpr double kLineBytesPerSecond = 115200.0 / 10.0;  // 8N1: 10 bits per byte

struct Run {
    double seconds = 0;
    boot::XmodemResult result;
    int simExit = -1;
    bool imageIntact = false;
};

std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(kBlocks) * boot::kBlockSize);
    std::uint32_t state = 0x1234567;
    for (auto& byte : image) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return image;
}

// Plays the window up to the bootloader's request; false when it does not come.
bool EnterBootloader(bench::PacedLine& line) {
    line.WriteText(boot::kProbe);
    std::string reply;
    for (int byte; (byte = line.ReadByte(boot::kDetectTick)) >= 0 && byte != '%';) {
        reply.push_back(static_cast<char>(byte));
    }
    line.WriteText(boot::kBootEntry);
    line.WriteText(boot::kBootConfirm);
    for (int polls = 0; polls <= boot::kBootPollLimit; ++polls) {
        for (int byte; (byte = line.ReadByte(50ms)) >= 0;) {
            if (byte == boot::kCrcRequest) return true;
        }
        line.WriteText(boot::kBootPoll);
    }
    return false;
}

Run Measure(const std::vector<std::string>& simArgs, const std::vector<std::uint8_t>& image) {
    const testing::TempDir dir;
    std::vector<std::string> args{"--line-rate", "--out", dir.File("image.bin"), "--timeout", "300"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    testing::SimProcess sim(args, dir.File("sim.log"));
    Run run;
    {
        bench::PacedLine line(sim.SlavePath());
        if (!EnterBootloader(line)) throw std::runtime_error("the bootloader sent no request");
        std::int32_t blockNumber = 1;
        const Clock::time_point start = Clock::now();
        run.result = boot::SendImage(line, image.data(), static_cast<std::int64_t>(image.size()),
                                     blockNumber, {});
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    run.simExit = sim.Wait(120s);
    run.imageIntact = testing::ReadFileBytes(dir.File("image.bin")) == image;
    return run;
}

void Report(const char* name, const Run& run, double lineTime) {
    std::printf("%-32s %8.3f s  %6.2f x line time  %s%s\n", name, run.seconds,
                run.seconds / lineTime,
                run.result.ok ? "success" : run.result.unconfirmed ? "sent, unconfirmed" : run.result.error.c_str(),
                run.imageIntact && run.simExit == 0 ? ", image intact" : ", IMAGE NOT RECEIVED");
}

}  // namespace

int main() {
    try {
        const std::vector<std::uint8_t> image = Image();
        const double lineTime = kBlocks * boot::kFrameSize / kLineBytesPerSecond;
        std::printf("XMODEM-CRC transfer of %d blocks (%zu bytes) to device-sim, 115200 baud 8N1\n",
                    kBlocks, image.size());
        std::printf("line time: %d x %d bytes at %.0f bytes/s = %.3f s\n", kBlocks,
                    boot::kFrameSize, kLineBytesPerSecond, lineTime);
        std::fflush(stdout);
        const Run fixed = Measure({"--silent"}, image);
        Report("fixed pace (silent receiver)", fixed, lineTime);
        std::fflush(stdout);
        const Run acked = Measure({}, image);
        Report("acknowledging receiver", acked, lineTime);
        std::printf("acknowledged / fixed pace: %.3f\n", acked.seconds / fixed.seconds);
        // A receiver that never answers cannot confirm anything: "sent" is its best outcome.
        return fixed.result.unconfirmed && acked.result.ok && fixed.imageIntact &&
                       acked.imageIntact
                   ? 0
                   : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-xmodem: %s\n", error.what());
        return 1;
    }
}
