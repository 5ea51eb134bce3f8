// bench-xmodem: sends a largest-size image (514 blocks of 128 bytes) to device-sim at line rate,
// once to a receiver that never answers (the fixed pace), once to one that acknowledges each
// block (through a line that drains as a real port does, and through the window's own serial
// line), and, for comparison, with lrzsz's sx over the same simulated line; prints the times
// against the time the bytes need on the line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot.h"
#include "engine/serial_transport.h"
#include "paced_line.h"
#include "serial/serial_line.h"
#include "support/device_sim.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace boot = quenmar::boot;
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

void WriteText(boot::IXmodemTransport& line, std::string_view text) {
    line.Write(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// Plays the window up to the bootloader's request; false when it does not come.
bool EnterBootloader(boot::IXmodemTransport& line) {
    WriteText(line, boot::kProbe);
    for (int byte; (byte = line.ReadByte(boot::kDetectTick)) >= 0 && byte != '%';) {
    }
    WriteText(line, boot::kBootEntry);
    WriteText(line, boot::kBootConfirm);
    for (int polls = 0; polls <= boot::kBootPollLimit; ++polls) {
        for (int byte; (byte = line.ReadByte(50ms)) >= 0;) {
            if (byte == boot::kCrcRequest) return true;
        }
        WriteText(line, boot::kBootPoll);
    }
    return false;
}

Run Measure(const std::vector<std::string>& simArgs, const std::vector<std::uint8_t>& image) {
    std::vector<std::string> args{"--line-rate", "--timeout", "300"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    DeviceSim sim(args);
    Run run;
    {
        bench::PacedLine line(sim.Path());
        if (!EnterBootloader(line)) throw std::runtime_error("the bootloader sent no request");
        std::int32_t blockNumber = 1;
        const Clock::time_point start = Clock::now();
        run.result = boot::SendImage(line, image.data(), static_cast<std::int64_t>(image.size()),
                                     blockNumber, {});
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    run.simExit = sim.Wait(120s);
    run.imageIntact = sim.ReceivedImage() == image;
    return run;
}

// The same through the window's own line: TSerialLine under the transport the engine uses.
Run MeasureSerialLine(const std::vector<std::uint8_t>& image) {
    DeviceSim sim({"--line-rate", "--timeout", "300"});
    Run run;
    {
        TSerialLine serial;
        serial.Connect(sim.Path());
        if (!serial.IsOpen()) throw std::runtime_error("cannot open " + sim.Path());
        serial.Configure(boot::kBaudRate, 8, 'N', 0, false, false);
        SerialLineTransport line(serial);
        if (!EnterBootloader(line)) throw std::runtime_error("the bootloader sent no request");
        std::int32_t blockNumber = 1;
        const Clock::time_point start = Clock::now();
        run.result = boot::SendImage(line, image.data(), static_cast<std::int64_t>(image.size()),
                                     blockNumber, {});
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    run.simExit = sim.Wait(120s);
    run.imageIntact = sim.ReceivedImage() == image;
    return run;
}

std::string FindSx() {
    for (const char* path : {"/usr/bin/sx", "/usr/local/bin/sx", "/usr/bin/lsx"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// lrzsz's sx sends the same image over the same simulated line: the bench plays the window up
// to the bootloader's poll and leaves the line (and the coming "C") to sx. The time runs from
// sx's start to its end. False when sx is not installed.
bool MeasureSx(const std::vector<std::uint8_t>& image, Run& run) {
    const std::string sx = FindSx();
    if (sx.empty()) return false;
    TempDir dir;
    const std::string file = dir.File("image.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    DeviceSim sim({"--line-rate", "--timeout", "300"});
    {
        bench::PacedLine line(sim.Path());
        line.WriteText(boot::kProbe);
        for (int byte; (byte = line.ReadByte(boot::kDetectTick)) >= 0 && byte != '%';) {
        }
        line.WriteText(boot::kBootEntry);
        line.WriteText(boot::kBootConfirm);
        line.WriteText(boot::kBootPoll);  // the simulator answers the first poll with "C"
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, sim.Path().c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&files, 0, 1);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{sx, "-q", "-b", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int spawned = posix_spawn(&pid, sx.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) throw std::runtime_error("cannot start " + sx);
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.result.ok) run.result.error = "sx failed";
    run.simExit = sim.Wait(120s);
    run.imageIntact = sim.ReceivedImage() == image;
    return true;
}

void Report(const char* name, const Run& run, double lineTime) {
    std::printf("%-32s %8.3f s  %6.2f x line time  %s%s\n", name, run.seconds,
                run.seconds / lineTime,
                run.result.ok            ? "success"
                : run.result.unconfirmed ? "sent, unconfirmed"
                                         : run.result.error.c_str(),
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
        const Run acked = Measure({}, image);
        Report("acknowledging receiver", acked, lineTime);
        std::fflush(stdout);
        const Run serial = MeasureSerialLine(image);
        Report("the same, window's serial line", serial, lineTime);
        std::fflush(stdout);
        Run sx;
        const bool haveSx = MeasureSx(image, sx);
        if (haveSx) {
            Report("lrzsz sx, same line", sx, lineTime);
            std::printf("acknowledged / sx: %.3f\n", acked.seconds / sx.seconds);
            std::printf("window's serial line / sx: %.3f\n", serial.seconds / sx.seconds);
        } else {
            std::printf("lrzsz sx: not installed, skipped\n");
        }
        std::fflush(stdout);
        const Run fixed = Measure({"--silent"}, image);
        Report("fixed pace (silent receiver)", fixed, lineTime);
        std::printf("acknowledged / fixed pace: %.3f\n", acked.seconds / fixed.seconds);
        // A receiver that never answers cannot confirm anything: "sent" is its best outcome.
        return fixed.result.unconfirmed && acked.result.ok && fixed.imageIntact &&
                       acked.imageIntact && serial.result.ok && serial.imageIntact &&
                       (!haveSx || (sx.result.ok && sx.imageIntact))
                   ? 0
                   : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-xmodem: %s\n", error.what());
        return 1;
    }
}
