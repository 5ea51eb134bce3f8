/*
 * Maps the stored line settings to the values the line takes, and runs the port's two worker
 * threads. Each worker hands its events to the GUI thread through RunOnGuiThread, and
 * THandlerScope counts them in HandlerDepth while they run. Close reads that count to decide how
 * to handle each worker. If the close is running inside the worker's own handler, the worker is
 * moved to retired_. Otherwise Close processes GUI events until the worker has ended, then joins
 * it. ReapRetired later frees the retired workers.
 */
#include "serial/serial_port.h"

#include <QCoreApplication>
#include <optional>
#include <utility>

#include "serial/gui_handoff.h"

namespace {

// How long ClosePort sleeps between two rounds of event processing while it waits for
// a worker; short, so a handed-over event does not wait long.
constexpr std::chrono::milliseconds kCloseWaitSlice{2};

// Counts a running handler in its worker's HandlerDepth for as long as it runs.
class THandlerScope {
  public:
    explicit THandlerScope(TSerialWorkerThread* worker) : worker_(worker) {
        // StopWorker reads this count; a nonzero value means the close runs inside this worker's
        // handler, so waiting for the worker would never end.
        ++worker_->HandlerDepth;
    }
    ~THandlerScope() { --worker_->HandlerDepth; }
    THandlerScope(const THandlerScope&) = delete;
    THandlerScope& operator=(const THandlerScope&) = delete;

  private:
    TSerialWorkerThread* worker_;
};

// Processes the GUI thread's pending events, and runs the calls handed over by workers
// also where Qt would not deliver them now (inside the handling of another queued call).
void PumpGuiEvents() {
    // Without an application object there is no event loop to process, so StopWorker only sleeps
    // in slices.
    if (QCoreApplication::instance() == nullptr) return;
    QCoreApplication::processEvents();
    RunPendingGuiCalls();
}

}  // namespace

// A value outside the enum falls through to 115200; for example, a TBaudRate cast from 99 yields
// 115200.
int BaudRateValue(TBaudRate rate) {
    switch (rate) {
        case br___300:
            return 300;
        case br___600:
            return 600;
        case br__1200:
            return 1200;
        case br__2400:
            return 2400;
        case br__4800:
            return 4800;
        case br__9600:
            return 9600;
        case br_19200:
            return 19200;
        case br_38400:
            return 38400;
        case br_56000:
            return 56000;
        case br115200:
            return 115200;
        case br230400:
            return 230400;
        case br460800:
            return 460800;
        case br921600:
            return 921600;
    }
    return 115200;
}

int DataBitsValue(TDataBits bits) {
    switch (bits) {
        case db8bits:
            return 8;
        case db7bits:
            return 7;
        case db6bits:
            return 6;
        case db5bits:
            return 5;
    }
    // A value outside TDataBits yields 8, just as db8bits does.
    return 8;
}

char ParityLetter(TParity parity) {
    switch (parity) {
        case pNone:
            return 'N';
        case pOdd:
            return 'O';
        case pEven:
            return 'E';
        case pMark:
            return 'M';
        case pSpace:
            return 'S';
    }
    return 'N';
}

int StopBitsCode(TStopBits bits) {
    // Only sbTwo maps to 2; sbOne and any other value map to 0.
    return bits == sbTwo ? 2 : 0;
}

// ---- workers ----

TSerialWorkerThread::~TSerialWorkerThread() {
    // The derived destructors join first, so Execute never runs on a half-destroyed object; here
    // the thread is no longer joinable and this call does nothing.
    Join();
}

void TSerialWorkerThread::Start() {
    thread_ = std::thread(&TSerialWorkerThread::Run, this);
}

void TSerialWorkerThread::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex means IdleWait cannot test its predicate and then miss
        // the notify that follows.
        StopRequested = true;
    }
    changed_.notify_all();
}

bool TSerialWorkerThread::WaitTerminated(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value at the timeout, so this is true only once Terminated
    // is set.
    return changed_.wait_for(lock, timeout, [this] { return Terminated.load(); });
}

void TSerialWorkerThread::Join() {
    if (thread_.joinable()) thread_.join();
}

void TSerialWorkerThread::IdleWait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return StopRequested.load(); });
}

void TSerialWorkerThread::Run() {
    try {
        Execute();
    } catch (...) {
        // An error from a handler or the port ends the loop; nobody else hears of it.
    }
    {
        std::lock_guard lock(mutex_);
        // It is set under the same mutex for the same reason; StopWorker and ReapRetired loop on
        // this flag.
        Terminated = true;
    }
    changed_.notify_all();
}

void TSerialReadThread::Execute() {
    while (!StopRequested) {
        // CanRead blocks up to 100 ms, so a stop request is noticed within about that time even
        // with no input.
        if (!Port->Line().CanRead(static_cast<int>(kInputWait.count()))) continue;
        // A stop can arrive during the wait; breaking here keeps the worker from raising an event
        // for a closing port.
        if (StopRequested) break;
        // A false result means no handler exists and the input stays unread; without this wait,
        // CanRead would return at once and the loop would spin.
        if (!Port->RaiseRxData(this)) IdleWait(kInputWait);
    }
}

void TSerialPacketThread::Execute() {
    while (!StopRequested) {
        // ReceiveChunk throws once the line is closed; Run catches the exception and marks this
        // worker Terminated.
        std::string chunk = Port->ReceiveChunk();
        if (chunk.empty()) {
            // The result is ignored; the wait only paces the loop until the next read.
            Port->Line().CanRead(static_cast<int>(kIdleWait.count()));
            continue;
        }
        // The framing is copied under the lock on each pass, so setter changes apply from the next
        // pass that has bytes.
        std::optional<std::string> packet = FramePass(Framing, chunk, Port->CurrentFraming());
        if (packet) Port->RaisePacket(this, std::move(*packet));
    }
}

// ---- component ----

TSerialPort::TSerialPort(QObject* parent)
    : QObject(parent), line_(std::make_unique<TSerialLine>()) {}

TSerialPort::~TSerialPort() {
    try {
        // Exceptions from Close are swallowed so that the destructor never throws.
        Close();
    } catch (...) {
    }
    // This processes events until every retired worker has ended; those workers still use this
    // object through Port.
    ReapRetired(true);
}

void TSerialPort::SetActive(bool active) {
    if (active == active_) return;
    if (active) {
        Open();
    } else {
        Close();
    }
}

void TSerialPort::Open() {
    // Frees any retired workers that have already ended, without waiting for the rest.
    ReapRetired(false);
    line_->Connect(device_);
    // The throw comes before any worker exists, and active_ stays false.
    if (!line_->IsOpen()) throw ESerialPortError(ESerialPortError::kCouldNotOpen + line_->Device());
    // Settings written while the port was closed reach the line only here.
    Configure();
    try {
        readThread_ = std::make_unique<TSerialReadThread>(this);
        readThread_->Start();
        packetThread_ = std::make_unique<TSerialPacketThread>(this);
        packetThread_->Start();
    } catch (...) {
        // Either pointer may still be null; StopWorker ignores null.
        StopWorker(std::move(packetThread_));
        StopWorker(std::move(readThread_));
        line_->Close();
        throw;
    }
    // active_ becomes true only once both workers run, so a failed start leaves the port closed.
    active_ = true;
}

void TSerialPort::Close() {
    // closing_ stays set while StopWorker processes events. A handler that calls ClosePort returns
    // here, and a call to OpenPort stops at SetActive because active_ is still true.
    if (!active_ || closing_) return;  // a handler run by this close closes nothing more
    closing_ = true;
    if (line_->IsOpen()) {
        line_->Flush();
        line_->Purge();
    }
    // Both workers stop before the line closes, so neither reads a closed line during a normal
    // close.
    StopWorker(std::move(packetThread_));
    StopWorker(std::move(readThread_));
    if (line_->IsOpen()) {
        line_->Flush();
        line_->Close();
    }
    active_ = false;
    closing_ = false;
}

void TSerialPort::StopWorker(std::unique_ptr<TSerialWorkerThread> worker) {
    if (!worker) return;
    worker->RequestStop();
    // Without an application, the HandlerDepth check is skipped and the close always waits.
    bool haveApp = QCoreApplication::instance() != nullptr;
    if (haveApp && worker->HandlerDepth > 0) {
        // Closed from inside this worker's own handler: the worker waits for us, so
        // waiting for it would never end. It stops once the handler has returned.
        retired_.push_back(std::move(worker));
        return;
    }
    // Processing events in each 2 ms slice lets a worker that is blocked in RunOnGuiThread finish
    // its handoff and see StopRequested.
    while (!worker->Terminated) {
        PumpGuiEvents();
        worker->WaitTerminated(kCloseWaitSlice);
    }
    worker->Join();
}

void TSerialPort::ReapRetired(bool waitForAll) {
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (waitForAll) {
            while (!(*it)->Terminated) {
                PumpGuiEvents();
                (*it)->WaitTerminated(kCloseWaitSlice);
            }
        }
        // When not waiting, workers still running stay in retired_ for a later call.
        if ((*it)->Terminated) {
            (*it)->Join();
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

void TSerialPort::Configure() {
    line_->Configure(BaudRateValue(baudRate_), DataBitsValue(dataBits_), ParityLetter(parity_),
                     StopBitsCode(stopBits_), softFlow_, hardFlow_);
}

void TSerialPort::SetBaudRate(TBaudRate rate) {
    baudRate_ = rate;
    // While the line is closed the value is only stored; Open applies it.
    if (line_->IsOpen()) Configure();
}

void TSerialPort::SetDataBits(TDataBits bits) {
    dataBits_ = bits;
    if (line_->IsOpen()) Configure();
}

void TSerialPort::SetParity(TParity parity) {
    parity_ = parity;
    if (line_->IsOpen()) Configure();
}

void TSerialPort::SetStopBits(TStopBits bits) {
    stopBits_ = bits;
    if (line_->IsOpen()) Configure();
}

void TSerialPort::SetFlowControl(TFlowControl flow) {
    // Any value other than these three leaves softFlow_ and hardFlow_ unchanged.
    switch (flow) {
        case fcNone:
            softFlow_ = false;
            hardFlow_ = false;
            break;
        case fcXonXoff:
            softFlow_ = true;
            hardFlow_ = false;
            break;
        case fcHardware:
            softFlow_ = false;
            hardFlow_ = true;
            break;
    }
    flowControl_ = flow;
    if (line_->IsOpen()) Configure();
}

std::string TSerialPort::StartString() const {
    std::lock_guard lock(stateMutex_);
    return framing_.StartString;
}

void TSerialPort::SetStartString(const std::string& text) {
    std::lock_guard lock(stateMutex_);
    framing_.StartString = text;
}

std::string TSerialPort::StopString() const {
    std::lock_guard lock(stateMutex_);
    return framing_.StopString;
}

void TSerialPort::SetStopString(const std::string& text) {
    std::lock_guard lock(stateMutex_);
    framing_.StopString = text;
}

int TSerialPort::PacketSize() const {
    std::lock_guard lock(stateMutex_);
    return framing_.PacketSize;
}

void TSerialPort::SetPacketSize(int size) {
    std::lock_guard lock(stateMutex_);
    framing_.PacketSize = size;
}

TFraming TSerialPort::CurrentFraming() const {
    std::lock_guard lock(stateMutex_);
    // The copy gives the packet thread one consistent set of framing values for a whole pass.
    return framing_;
}

int TSerialPort::SendText(const std::string& text) {
    line_->SendText(text);
    // The result is the text's length, not a count the line reports.
    return static_cast<int>(text.size());
}

int TSerialPort::SendBytes(const void* buffer, int count) {
    return line_->SendBuffer(buffer, count);
}

std::string TSerialPort::ReceiveChunk() {
    if (!line_->IsOpen()) throw ESerialPortError::PortError(ESerialPortError::kClosedPort);
    return line_->Receive();
}

std::string TSerialPort::ReadLastPacket() {
    if (!line_->IsOpen()) throw ESerialPortError::PortError(ESerialPortError::kClosedPort);
    // The lock is needed because the packet thread writes lastPacket_ from RaisePacket.
    std::lock_guard lock(stateMutex_);
    return lastPacket_;
}

bool TSerialPort::RaiseRxData(TSerialWorkerThread* worker) {
    bool assigned = false;
    // assigned is captured by reference and read after RunOnGuiThread returns, so this relies on
    // the lambda having run by then.
    RunOnGuiThread([this, worker, &assigned] {
        THandlerScope scope(worker);
        if (OnRxData) {
            assigned = true;
            OnRxData(this);
        }
    });
    return assigned;
}

void TSerialPort::RaisePacket(TSerialWorkerThread* worker, std::string packet) {
    {
        std::lock_guard lock(stateMutex_);
        // The packet is stored before the handoff, so ReadLastPacket inside OnPacket returns this
        // packet.
        lastPacket_ = std::move(packet);
    }
    RunOnGuiThread([this, worker] {
        THandlerScope scope(worker);
        if (OnPacket) OnPacket(this);
    });
}
