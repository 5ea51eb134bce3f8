// Measures the processor time an open serial port costs while nothing arrives: the
// port is opened on a pseudo-terminal with the detection framing, the GUI thread runs
// its event loop, and the process's user and system time over the interval is taken
// with getrusage. Usage: bench-serial-idle [seconds]
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "serial/serial_port.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the event loop for the given time and returns the CPU seconds it cost.
double IdleCpu(QCoreApplication& app, int seconds) {
    double before = CpuSeconds();
    QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
    app.exec();
    return CpuSeconds() - before;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (seconds <= 0) seconds = 5;
    QCoreApplication app(argc, argv);

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }

    double cpuClosed = IdleCpu(app, seconds);

    TSerialPort port;
    port.SetDevice(name);
    port.SetStartString("#");
    port.SetStopString("%");
    port.OnPacket = [](QObject*) {};
    port.OpenPort();
    double cpuOpen = IdleCpu(app, seconds);
    port.ClosePort();

    std::printf(
        "idle CPU over %d s: port closed %.1f ms (%.2f %% of a core), "
        "port open %.1f ms (%.2f %% of a core)\n",
        seconds, cpuClosed * 1e3, cpuClosed * 100.0 / seconds, cpuOpen * 1e3,
        cpuOpen * 100.0 / seconds);
    close(slave);
    close(master);
    return 0;
}
