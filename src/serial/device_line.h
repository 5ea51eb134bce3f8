// The line to a device as every device-facing step uses it (the detection probe, the bootloader
// entry and wait, the transfer): open, write, read with a deadline, and whether the device went
// away. TSerialDeviceLine is the real one, a TSerialLine at the device's settings; a test may add
// an in-memory one beside the pseudo-terminal tests.
//
// One thread uses a line at a time, except Gone, which any thread may ask.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "serial/open_error.h"
#include "serial/serial_line.h"

class IDeviceLine {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~IDeviceLine() = default;

    // Opens `port` as the device talks: 8 data bits, no parity, one stop bit at `baud` bits per
    // second, no flow control, pending input discarded. What the line held is closed first.
    // False when the port did not open; OpenError() then says why.
    virtual bool Open(const std::string& port, int baud) = 0;
    virtual bool IsOpen() const = 0;
    // The port given to the last Open, as given (also when it failed).
    virtual std::string Port() const = 0;
    // Why the last Open failed; Cause None after a successful one.
    virtual TOpenError OpenError() const = 0;
    // The CTS input: whether a device is attached. True when the line cannot tell (a
    // pseudo-terminal, an in-memory line); false when not open.
    virtual bool Cts() = 0;
    // Writes `count` bytes and returns once the line has taken them: the count taken, fewer when
    // the write gave up, 0 when not open.
    virtual int Write(const void* data, int count) = 0;
    int Write(std::string_view text) { return Write(text.data(), static_cast<int>(text.size())); }
    // Every byte that has arrived, waiting for the first one until `deadline` at most: empty when
    // nothing came by then (also when not open or gone; such a line still waits until the
    // deadline, so that a polling loop does not spin). A deadline already passed takes what has
    // arrived without waiting.
    virtual std::string Read(Clock::time_point deadline) = 0;
    // Waits until every byte written so far has left the port, at most `timeout`, then discards
    // what is still queued. Returns the bytes that were queued (they have left now), 0 when none
    // were or the line cannot tell, -1 when it gave up.
    virtual int Drain(std::chrono::milliseconds timeout) = 0;
    // True once a read or a wait has shown that the device went away (unplugged, or the other
    // side closed): nothing comes or goes on this line again until the next Open.
    virtual bool Gone() const = 0;
    // Lets what was written leave (briefly), then releases the port. Nothing when not open.
    virtual void Close() = 0;
};

// The real line: a TSerialLine (serial_line.h) opened at the device's settings.
class TSerialDeviceLine final : public IDeviceLine {
  public:
    TSerialDeviceLine() : owned_(std::make_unique<TSerialLine>()), line_(*owned_) {}
    // Over a line the caller owns and keeps for as long as this one.
    explicit TSerialDeviceLine(TSerialLine& line) : line_(line) {}

    bool Open(const std::string& port, int baud) override {
        line_.Connect(port);
        if (!line_.IsOpen()) return false;
        line_.Configure(baud, 8, 'N', 0, false, false);
        return true;
    }
    bool IsOpen() const override { return line_.IsOpen(); }
    std::string Port() const override { return line_.Device(); }
    TOpenError OpenError() const override { return line_.LastError(); }
    bool Cts() override { return line_.Cts(); }
    int Write(const void* data, int count) override { return line_.SendBuffer(data, count); }
    using IDeviceLine::Write;
    // One wait and one read: the wait returns at once when input is already waiting, and after a
    // wait that ran out one last look takes what came at its very end.
    std::string Read(Clock::time_point deadline) override {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() > 0) line_.CanRead(static_cast<int>(left.count()));
        return line_.Receive();
    }
    int Drain(std::chrono::milliseconds timeout) override {
        return line_.Drain(static_cast<int>(timeout.count()));
    }
    bool Gone() const override { return line_.Gone(); }
    void Close() override { line_.Close(); }

  private:
    std::unique_ptr<TSerialLine> owned_;
    TSerialLine& line_;
};
