// TSerialPort: the serial port component. It opens one device by name, configures the
// line, writes bytes, and cuts the incoming bytes into packets (packet_framing.h).
//
// Threads. Every operation of TSerialPort is for the GUI thread (the thread of
// QCoreApplication::instance()). While the port is open two workers run: the reader
// thread announces waiting input through OnRxData, the packet thread reads and frames
// the input and announces each packet through OnPacket. Both events run on the GUI
// thread when it next processes Qt events; the worker waits until the handler has
// returned, so LastPacket does not change while OnPacket runs. An exception that
// escapes a handler ends that worker (Terminated); no event of its kind follows until
// the port is opened again. ClosePort processes Qt events while it waits for the
// workers, so a handler already handed over runs during the close, before the line
// is closed.
//
// Errors: ESerialPortError with the texts given by its constants. Line failures
// (failed or timed-out reads and writes) are not reported.
#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/packet_framing.h"
#include "serial/serial_line.h"

enum TBaudRate {
    br___300,
    br___600,
    br__1200,
    br__2400,
    br__4800,
    br__9600,
    br_19200,
    br_38400,
    br_56000,
    br115200,
    br230400,
    br460800,
    br921600
};
enum TDataBits { db8bits, db7bits, db6bits, db5bits };
enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum TStopBits { sbOne, sbTwo };
enum TFlowControl { fcNone, fcXonXoff, fcHardware };

// The values each member passes to the line (bits per second, data bits, parity letter
// N/O/E/M/S, stop-bit code 0 for one and 2 for two stop bits).
int BaudRateValue(TBaudRate rate);
int DataBitsValue(TDataBits bits);
char ParityLetter(TParity parity);
int StopBitsCode(TStopBits bits);

class ESerialPortError : public std::runtime_error {
  public:
    // A failed opening: kCouldNotOpen followed by the device name.
    static constexpr const char* kCouldNotOpen = "Could not open device ";
    // Port errors: kPortError followed by the text, e.g. kClosedPort.
    static constexpr const char* kPortError = "ComPort error: ";
    static constexpr const char* kClosedPort = "can not read from a closed port.";

    explicit ESerialPortError(const std::string& message) : std::runtime_error(message) {}
    // The port error: kPortError followed by text.
    static ESerialPortError PortError(const std::string& text) {
        return ESerialPortError(kPortError + text);
    }
};

class TSerialPort;

// A worker of TSerialPort. Created suspended; Start runs it. Its owner stops it with
// RequestStop and frees it; it never frees itself.
class TSerialWorkerThread {
  public:
    explicit TSerialWorkerThread(TSerialPort* port) : Port(port) {}
    virtual ~TSerialWorkerThread();
    TSerialWorkerThread(const TSerialWorkerThread&) = delete;
    TSerialWorkerThread& operator=(const TSerialWorkerThread&) = delete;

    void Start();
    // Sets StopRequested and ends the worker's idle waits early.
    void RequestStop();
    // Waits up to timeout for Terminated; true when it is set.
    bool WaitTerminated(std::chrono::milliseconds timeout);
    // Waits until the thread has finished. Does nothing when it never started.
    void Join();

    TSerialPort* const Port;
    std::atomic<bool> StopRequested{false};
    // Set by the thread itself when its loop has ended, normally or by an exception.
    std::atomic<bool> Terminated{false};
    // How many of this worker's handed-over events are running now on the GUI thread
    // (nested ones count twice).
    std::atomic<int> HandlerDepth{0};

  protected:
    virtual void Execute() = 0;
    // Waits up to timeout, returning early when a stop is requested.
    void IdleWait(std::chrono::milliseconds timeout);

  private:
    void Run();

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Announces waiting input: while not stopped, waits up to kInputWait for input and then
// runs OnRxData on the GUI thread. Without an OnRxData handler it sits out kInputWait
// before it looks again, so input that nobody reads does not keep it busy.
class TSerialReadThread : public TSerialWorkerThread {
  public:
    static constexpr std::chrono::milliseconds kInputWait{100};

    using TSerialWorkerThread::TSerialWorkerThread;
    ~TSerialReadThread() override { Join(); }

  protected:
    void Execute() override;
};

// Reads the input and frames it (FramePass, one pass per read that returned bytes,
// at most one packet per pass). When a read returns nothing it waits up to kIdleWait
// for input instead of reading again at once, so an idle open port stays idle.
class TSerialPacketThread : public TSerialWorkerThread {
  public:
    static constexpr std::chrono::milliseconds kIdleWait{20};

    using TSerialWorkerThread::TSerialWorkerThread;
    ~TSerialPacketThread() override { Join(); }

    // PacketBuffer and InsidePacket; touched by this thread only, empty at its start.
    TFramingState Framing;

  protected:
    void Execute() override;
};

class TSerialPort : public QObject {
    Q_OBJECT

  public:
    explicit TSerialPort(QObject* parent = nullptr);
    // Closes the port first, then frees the line. Not from inside its own handler.
    ~TSerialPort() override;

    // Writing true opens the port, false closes it; writing the current value does
    // nothing. Opening throws ESerialPortError kCouldNotOpen + the line's device name
    // and leaves the port closed; OpenError() then says why.
    bool Active() const { return active_; }
    void SetActive(bool active);
    // Why the last opening failed (the line's last error); Cause None after a good one.
    TOpenError OpenError() const { return line_->LastError(); }

    // Line settings. Writing one while the line is open configures it again at once.
    TBaudRate BaudRate() const { return baudRate_; }
    void SetBaudRate(TBaudRate rate);
    TDataBits DataBits() const { return dataBits_; }
    void SetDataBits(TDataBits bits);
    TParity Parity() const { return parity_; }
    void SetParity(TParity parity);
    TStopBits StopBits() const { return stopBits_; }
    void SetStopBits(TStopBits bits);
    // fcNone: no flow control; fcXonXoff: software; fcHardware: RTS/CTS. Any other
    // value is stored but leaves the flow flags as they were.
    TFlowControl FlowControl() const { return flowControl_; }
    void SetFlowControl(TFlowControl flow);

    // Framing. Stored under a lock; the packet thread takes all three at its next pass
    // that has bytes. The framing state (bytes buffered, a packet begun) is kept.
    std::string StartString() const;
    void SetStartString(const std::string& text);
    std::string StopString() const;
    void SetStopString(const std::string& text);
    int PacketSize() const;
    void SetPacketSize(int size);

    // The device name used at the next opening.
    std::string Device() const { return device_; }
    void SetDevice(const std::string& device) { device_ = device; }

    // The line object, owned by the component.
    TSerialLine& Line() { return *line_; }
    const TSerialLine& Line() const { return *line_; }

    // Assigned handlers run on the GUI thread with this component as sender.
    std::function<void(QObject* sender)> OnRxData;
    std::function<void(QObject* sender)> OnPacket;

    void OpenPort() { SetActive(true); }
    // Also allowed inside OnPacket and OnRxData: the worker that waits for the running
    // handler is told to stop and is freed later (next opening or destruction). While a
    // close waits for the workers, a handler it runs may call OpenPort and ClosePort;
    // both do nothing then, and the port ends closed.
    void ClosePort() { SetActive(false); }
    // Writes the text, blocking until done (TSerialLine::SendBuffer); returns the
    // text's length whatever was written. On a closed port writes nothing.
    int SendText(const std::string& text);
    // Writes count bytes, blocking; returns the count the line reports as written.
    int SendBytes(const void* buffer, int count);
    // Every byte waiting in the input now, maybe none; never waits. Throws the port
    // error kClosedPort when the line is not open. Any thread.
    std::string ReceiveChunk();
    // The most recent packet, unchanged by the call. It survives closing and opening.
    // Throws the port error kClosedPort when the line is not open. Any thread.
    std::string ReadLastPacket();
    // The CTS input (on for a device without modem lines).
    bool CtsOn() { return line_->Cts(); }

    // The workers while the port is open, otherwise null.
    const TSerialReadThread* ReadThread() const { return readThread_.get(); }
    const TSerialPacketThread* PacketThread() const { return packetThread_.get(); }

  private:
    friend class TSerialReadThread;
    friend class TSerialPacketThread;

    void Open();
    void Close();
    void Configure();
    void StopWorker(std::unique_ptr<TSerialWorkerThread> worker);
    void ReapRetired(bool waitForAll);
    TFraming CurrentFraming() const;

    // Worker side: runs the event on the GUI thread and waits for it.
    // RaiseRxData returns whether an OnRxData handler was assigned.
    bool RaiseRxData(TSerialWorkerThread* worker);
    void RaisePacket(TSerialWorkerThread* worker, std::string packet);

    std::unique_ptr<TSerialLine> line_;
    bool active_ = false;
    bool closing_ = false;
    TBaudRate baudRate_ = br115200;
    TDataBits dataBits_ = db8bits;
    TParity parity_ = pNone;
    TStopBits stopBits_ = sbOne;
    TFlowControl flowControl_ = fcNone;
    bool softFlow_ = false;
    bool hardFlow_ = false;
    std::string device_ = "COM1";

    mutable std::mutex stateMutex_;  // guards framing_ and lastPacket_
    TFraming framing_;
    std::string lastPacket_;

    std::unique_ptr<TSerialReadThread> readThread_;
    std::unique_ptr<TSerialPacketThread> packetThread_;
    // Workers stopped while their own handler ran; freed once they have ended.
    std::vector<std::unique_ptr<TSerialWorkerThread>> retired_;
};
