// Peers on the other end of the window's serial line: the device simulator as a child
// process, and a bare pseudo-terminal whose far end the test writes itself.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// build/bin/device-sim, started with the given options. Its first line of output is the
// slave path of its pseudo-terminal; its summary lines go to a log file in a private folder.
class DeviceSim {
  public:
    // Exit codes of the simulator.
    static constexpr int kOk = 0;
    static constexpr int kCancelled = 2;
    static constexpr int kHungUp = 3;
    static constexpr int kTimedOut = 4;
    static constexpr int kProtocol = 5;

    explicit DeviceSim(QStringList options) {
        EXPECT_TRUE(dir_.isValid());
        // A safety net: the simulator ends by itself if a test leaves it waiting.
        options << "--out" << OutPath() << "--timeout"
                << "60";
        process_.setStandardErrorFile(LogPath());
        process_.start(QString(QUENMAR_BIN_DIR) + "/device-sim", options);
        if (!process_.waitForStarted(5000)) {
            ADD_FAILURE() << "device-sim did not start: " << process_.errorString().toStdString();
            return;
        }
        QByteArray line;
        while (!line.endsWith('\n') && process_.waitForReadyRead(5000)) line += process_.readLine();
        if (!line.endsWith('\n')) {
            ADD_FAILURE() << "device-sim printed no slave path; log: " << Log();
            return;
        }
        path_ = line.trimmed().toStdString();
    }
    ~DeviceSim() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();  // our own child, by its process id
            if (!process_.waitForFinished(3000)) {
                process_.kill();
                process_.waitForFinished(3000);
            }
        }
    }
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    const std::string& Path() const { return path_; }
    QString OutPath() const { return dir_.filePath("received.bin"); }
    QString LogPath() const { return dir_.filePath("device-sim.log"); }

    // Waits up to `ms` for the simulator to end; its exit code, or -1 when it still runs.
    int Wait(int ms) {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(ms)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    std::string Log() const {
        QFile f(LogPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    bool Received(std::vector<std::uint8_t>& bytes) const {
        QFile f(OutPath());
        if (!f.open(QIODevice::ReadOnly)) return false;
        const QByteArray data = f.readAll();
        bytes.assign(data.begin(), data.end());
        return true;
    }

  private:
    QTemporaryDir dir_;
    QProcess process_;
    std::string path_;
};

// A pseudo-terminal pair. The window opens the slave by its path; the test reads and writes
// the master. The slave stays open here as well, as a device's line stays powered.
class RawPty {
  public:
    RawPty() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~RawPty() {
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    RawPty(const RawPty&) = delete;
    RawPty& operator=(const RawPty&) = delete;

    const std::string& Path() const { return path_; }
    // Appends whatever the window has written so far to Received(); never waits.
    void Poll() {
        char chunk[512];
        ssize_t got;
        while ((got = read(master_, chunk, sizeof chunk)) > 0)
            received_.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string& Received() const { return received_; }
    // Bytes written by the test that the window's side has not read yet.
    int WaitingForTheWindow() const {
        int waiting = 0;
        return ioctl(slave_, FIONREAD, &waiting) == 0 ? waiting : -1;
    }
    void Write(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string received_;
};

// Counts the occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}
