// bench-fleet: one quenmar-flash run updating N simulated devices (device-sim --line-rate) with a
// largest image (514 blocks), for N = 1, 16 and 32. Prints the wall time of each run against the
// run with one device, and the CPU time of the updater (the tool and its per-device children,
// from wait4) per device, each beside its goal: every run within kWallGoal times the one-device
// run, at most kCpuGoal seconds of the updater's CPU a device. N = 1 is the single-device run a
// user would start. Device counts given as arguments replace the three (bench-fleet 32 8: those
// runs alone, the first as the yardstick). The machine's load average at the start and the end
// is printed too: the simulators share the CPU with the updater, so a busy machine stretches the
// wall times.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "firmware/pex_writer.h"
#include "support/device_sim.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kPassphrase[] = "bench-fleet";
constexpr double kWallGoal = 1.10;  // N devices against one
constexpr double kCpuGoal = 0.05;   // seconds of the updater's CPU a device

std::string LoadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

std::string Record(int address, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
                                    static_cast<std::uint8_t>(address & 0xFF), 0x00};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    char hex[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// Records whose image is 65,775 bytes, padded to 65,792: 514 blocks.
std::vector<std::string> LargestRecords() {
    std::vector<std::string> records;
    std::uint32_t state = 0x2468ace;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    };
    for (int address = 0; address < 0xFFF0; address += 16) {
        std::vector<std::uint8_t> data(16);
        for (auto& b : data) b = next();
        records.push_back(Record(address, data));
    }
    std::vector<std::uint8_t> last(255);
    for (auto& b : last) b = next();
    records.push_back(Record(0xFFF0, last));
    records.push_back(":00000001FF");
    return records;
}

struct Result {
    double wall = 0;
    double cpu = 0;  // user + system of the tool and its children, seconds
    int exit = -1;
    int completed = 0;
};

Result RunFleet(int devices, const std::string& pex, const TempDir& dir) {
    std::vector<std::unique_ptr<DeviceSim>> sims;
    for (int i = 0; i < devices; ++i) sims.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{"--line-rate"}));
    std::vector<std::string> args{std::string(QUENMAR_BIN_DIR) + "/quenmar-flash", "--file", pex, "--passphrase",
                                  kPassphrase};
    for (const auto& s : sims) args.insert(args.end(), {"--port", s->Path()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir.File("fleet-" + std::to_string(devices) + ".out");
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Result r;
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (const auto& s : sims)
        if (s->Wait(std::chrono::seconds(10)) == DeviceSim::kOk && s->ReceivedImage().size() == 65792) ++r.completed;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{1, 16, 32};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i) {
            const int n = std::atoi(argv[i]);
            if (n < 1 || n > 64) {
                std::fprintf(stderr, "usage: bench-fleet [DEVICES ...] (1 to 64 each)\n");
                return 2;
            }
            counts.push_back(n);
        }
    }
    TempDir dir;
    const std::string pex = dir.Write("largest.pex", EncodePexText(LargestRecords(), kPassphrase));
    std::printf("bench-fleet: 514 blocks (65792 bytes) to each device at 115200 baud 8N1\n");
    std::printf("goals: wall within %.2f x one device, updater CPU at most %.3f s a device\n",
                kWallGoal, kCpuGoal);
    std::printf("load average (1, 5, 15 min) at the start: %s; %ld processors online\n",
                LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%8s  %9s  %8s  %14s  %9s  %s\n", "devices", "wall s", "x one", "CPU s/device", "complete", "exit");
    double one = 0;
    bool ok = true;
    for (const int n : counts) {
        const Result r = RunFleet(n, pex, dir);
        if (one == 0) one = r.wall;
        const double ratio = one > 0 ? r.wall / one : 0;
        std::printf("%8d  %9.2f  %7.3f%s  %13.3f%s  %6d/%-2d  %d\n", n, r.wall, ratio,
                    ratio <= kWallGoal ? " " : "!", r.cpu / n, r.cpu / n <= kCpuGoal ? " " : "!",
                    r.completed, n, r.exit);
        std::fflush(stdout);
        ok = ok && r.exit == 0 && r.completed == n;
        // A failed run says why: the tool's own standard error.
        if (r.exit != 0) std::printf("%s", ReadWholeFile(dir.File("fleet-" + std::to_string(n) + ".out.err")).c_str());
    }
    std::printf("load average at the end: %s ('!' marks a figure beyond its goal)\n",
                LoadAverage().c_str());
    return ok ? 0 : 1;
}
