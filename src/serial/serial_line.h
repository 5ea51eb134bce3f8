// A thin serial line over the operating system's terminal interface, and the list of
// the serial ports the system knows.
//
// TSerialLine never throws: a failure shows as a line that is not open, a short count
// or missing input. Every operation may be called from any thread, also while other
// threads use the same line (one waits for input, one reads, one writes). Connect and
// Close wake a thread that waits in CanRead or SendBuffer, so they never wait longer
// than that thread needs to return.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial/open_error.h"

class TSerialLine {
  public:
    // A write that has not completed after this time gives up and discards the output.
    static constexpr int kWriteTimeoutMs = 30000;
    // Receive returns at most this many bytes per call; the rest waits for the next call.
    static constexpr int kMaxReceiveBytes = 65536;

    TSerialLine();
    ~TSerialLine();
    TSerialLine(const TSerialLine&) = delete;
    TSerialLine& operator=(const TSerialLine&) = delete;

    // Opens the device for exclusive reading and writing (no other process and no other
    // line object can open it while this one holds it, whatever the user's rights),
    // switches it to raw mode, raises DTR and RTS and discards pending input and output.
    // A line that was open is closed first. Device() keeps the name tried, also on
    // failure. Only a terminal device opens. Failure shows as IsOpen() false, and
    // LastError() says why. On Linux it also asks the driver for low-latency mode (USB
    // adapters then pass on received bytes at once); a driver that refuses is used as is.
    void Connect(const std::string& device);
    // Applies the settings to the open device: baud rate in bits per second (any rate
    // the driver accepts), 5 to 8 data bits, parity letter N, O, E, M or S, stop-bit
    // code 0 (one) or 2 (two), XON/XOFF and RTS/CTS flow. Does nothing when not open.
    void Configure(int baud, int dataBits, char parity, int stopBitsCode, bool softFlow,
                   bool hardFlow);
    // Writes count bytes and returns when all have been taken by the driver, or after
    // kWriteTimeoutMs (then pending output is discarded), or when the line is closed.
    // Returns the number of bytes written; fewer than count means the write gave up.
    // Returns 0 when the line is not open.
    int SendBuffer(const void* data, int count);
    // SendBuffer with the bytes of text.
    int SendText(const std::string& text);
    // Every byte waiting in the input at this moment (at most kMaxReceiveBytes), maybe
    // none. Never waits; returns nothing when the line is not open or has failed.
    std::string Receive();
    // True at once when input is waiting. Otherwise waits up to timeoutMs milliseconds
    // and returns true as soon as a byte arrives (another thread may read it first).
    // False when the time ran out, when another thread connected or closed the line
    // meanwhile, and when the line is not open or the device hung up; in those two
    // cases it still waits timeoutMs, so that a polling loop does not spin.
    bool CanRead(int timeoutMs);
    // True once a read or a wait on the open line has shown that the device went away
    // (unplugged, or the other side of a pseudo-terminal closed): no byte comes or goes on
    // this line again. Never true on a healthy line; Connect and Close clear it.
    bool Gone() const;
    // Waits until every byte written so far has left the port (the driver's queue is empty
    // and the last byte is on the wire), at most timeoutMs; then whatever is still queued is
    // discarded, so that a line held up by flow control cannot hold the caller. Returns the
    // bytes that were queued when it began (then they have left now), 0 when none were (the
    // line is not open, or cannot tell: a pseudo-terminal hands bytes over at once), or -1
    // when it gave up.
    int Drain(int timeoutMs = kWriteTimeoutMs);
    // Drain with kWriteTimeoutMs.
    void Flush();
    // Discards pending input, and output that is still queued in the driver. Bytes that
    // have left the port stay sent: on a pseudo-terminal they wait in the other side's input,
    // which this does not touch.
    void Purge();
    // Lets what was written leave the port (at most kCloseDrainMs; a line held up by flow
    // control loses the rest), discards pending input, drops RTS and DTR and releases the
    // device. A last message to the device, such as a cancel, therefore reaches it even when
    // the caller closes right after writing it. Nothing when not open.
    void Close();
    // How long Close (and Connect, closing the line it held) waits for output to leave.
    static constexpr int kCloseDrainMs = 2000;
    // The CTS input. True when the device cannot report modem lines (a pseudo-terminal);
    // false when the line is not open.
    bool Cts();
    bool IsOpen() const;
    // The name given to the last Connect, as given.
    std::string Device() const;
    // Why the last Connect failed; Cause None after a successful one (or before any).
    // Close leaves it as it is.
    TOpenError LastError() const;

  private:
    // The platform's state (device handle, locks, wake-up channel); one definition per
    // platform file.
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

// Every serial port name the system knows, joined by commas; empty when there is none.
// A name that contains a blank, a control character, a comma or a double quote is
// enclosed in double quotes. The names come from the system's port list, followed by
// the names listed in the environment variable QUENMAR_SERIAL_PORTS (comma-separated,
// empty items skipped, names already listed not repeated), which lets a pseudo-terminal
// such as that of a device simulator appear as a port.
std::string GetSerialPortNames();
