// Shared pieces of the serial tests: the Qt application every test needs, a
// pseudo-terminal pair standing in for a device, and event pumping on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A pseudo-terminal pair. The test talks on the master side; the port opens the slave
// by name. The slave fd stays open here too, so that termios can be read back and the
// master sees no hang-up when the port closes.
class TPty {
  public:
    TPty();
    ~TPty();
    TPty(const TPty&) = delete;
    TPty& operator=(const TPty&) = delete;

    const std::string& SlaveName() const { return slaveName_; }
    int Slave() const { return slave_; }
    int Master() const { return master_; }

    // Writes all bytes to the master side (the port receives them).
    void Write(const std::string& bytes) const;
    // Reads from the master side until count bytes came or timeout passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout) const;
    // Bytes waiting at the slave side, not yet read by the port.
    int InputWaiting() const;

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
};

// Processes Qt events on this (the GUI) thread until done() holds or timeout passed.
// Returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
// Processes Qt events for the given time.
void PumpFor(std::chrono::milliseconds time);
// Processes events until the port has read everything written to pty so far.
bool WaitConsumed(const TPty& pty);
