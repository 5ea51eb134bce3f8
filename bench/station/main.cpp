// The station while it waits, and how fast it reacts. Usage: bench-station [seconds]
//  1. Idle CPU: a station (its decision loop and port watcher) waiting for devices, over
//     `seconds` (default 10), for the system's ports (udev notices, or a re-listing every
//     500 ms where no udev daemon runs) and for four fixtures named by hand (looked at every
//     500 ms). Process user + system time from getrusage, as a share of one core.
//  2. Port appearing to probe: a fixture's name is made to point at a pseudo-terminal at a
//     random moment; the time until the probe's bytes arrive on the terminal's other side.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "station/port_watcher.h"
#include "station/station.h"
#include "support/line_updater.h"
#include "support/pty.h"

namespace {

using namespace quenmar::station;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class QuietView : public IStationView {
  public:
    void PortChanged(const PortStatus&) override {}
    void Progress(const std::string&, const UpdateProgress&, double) override {}
    void TryEnded(const TryRecord&) override {}
    void ReportFailed(const std::string&) override {}
};

// Runs a station over `selection` for `seconds`; returns its CPU seconds and the mechanism.
double IdleStation(const WatchSelection& selection, int seconds, std::string& mechanism) {
    testsupport::LineUpdater updater(std::vector<std::uint8_t>(128, 0xFF));
    QuietView view;
    Station station(updater, {}, view, nullptr);
    PortWatcher watcher(selection, station.Handlers());
    mechanism = watcher.Mechanism();
    StationSummary summary;
    std::thread run([&] { summary = station.Run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first listing is done
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double spent = CpuSeconds() - before;
    watcher.Stop();
    station.RequestStop();
    run.join();
    return spent;
}

// Waits until the probe's bytes arrive at the master; the moment they did.
Clock::time_point ProbeArrival(int master, Clock::time_point limit) {
    std::string seen;
    while (Clock::now() < limit) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN) != 0) {
            char buffer[64];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
            if (seen.find("$#\r\n") != std::string::npos) return Clock::now();
        }
    }
    return limit;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) seconds = 10;

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-station-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> fixtures;
    for (int k = 1; k <= 4; ++k)
        fixtures.push_back((dir / ("fixture-" + std::to_string(k))).string());

    std::string mechanism;
    const double systemCpu = IdleStation({}, seconds, mechanism);
    std::printf("idle station, system ports (%s): %.1f ms CPU over %d s = %.3f %% of a core\n",
                mechanism.c_str(), systemCpu * 1e3, seconds, systemCpu * 100.0 / seconds);
    const double namedCpu = IdleStation({fixtures, {}}, seconds, mechanism);
    std::printf("idle station, 4 named fixtures (%s): %.1f ms CPU over %d s = %.3f %% of a core\n",
                mechanism.c_str(), namedCpu * 1e3, seconds, namedCpu * 100.0 / seconds);

    // Appearance to probe. The terminal stays silent, so each probe ends as "no device"; the
    // name then goes away before the next round.
    testsupport::LineUpdater updater(std::vector<std::uint8_t>(128, 0xFF));
    QuietView view;
    Station station(updater, {}, view, nullptr);
    PortWatcher watcher({{fixtures[0]}, {}}, station.Handlers());
    StationSummary summary;
    std::thread run([&] { summary = station.Run(); });
    Pty pty;
    std::mt19937 rng(std::random_device{}());
    std::vector<double> delays;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
        pty.Poll();  // the last round's later probes are not this round's
        const Clock::time_point appeared = Clock::now();
        std::filesystem::create_symlink(pty.Path(), fixtures[0]);
        const Clock::time_point probed =
            ProbeArrival(pty.Master(), appeared + std::chrono::seconds(5));
        delays.push_back(std::chrono::duration<double, std::milli>(probed - appeared).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // the probe gives up
        std::filesystem::remove(fixtures[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // seen gone
    }
    watcher.Stop();
    station.RequestStop();
    run.join();
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays) sum += d;
    std::printf(
        "port appearing -> probe on the line (named fixture, %d rounds): mean %.0f ms, "
        "median %.0f ms, max %.0f ms\n",
        kRounds, sum / kRounds, delays[kRounds / 2], delays.back());
    std::printf("probes made: %d (one per appearance expected: %d)\n", updater.Probes(), kRounds);
    std::filesystem::remove_all(dir);
    return 0;
}
