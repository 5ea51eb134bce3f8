// TSerialLine over the Windows communications API, with overlapped I/O so that one
// thread can wait for input while others read and write on the same handle.
//
// Reads never wait (interval time-out MAXDWORD: a read returns what is queued). Only one
// WaitCommEvent may be pending per handle, so the first thread in CanRead waits on the
// comm event and any other one polls the input queue every kPollInterval. A manual-reset
// wake event joins every wait, so Connect and Close can end the waits of other threads.
// An operation that a wait gives up on is stopped (a new event mask ends a pending
// WaitCommEvent at once; writes and reads are cancelled) and then waited for with a
// bound; nothing here waits without bound for an overlapped result.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "serial/line_lock.h"
#include "serial/serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{2};
constexpr DWORD kQueueSize = 4096;         // driver input and output queues, bytes
constexpr DWORD kReadCompletionMs = 1000;  // a read of queued bytes completes at once
constexpr DWORD kStopWaitMs = 1000;        // for a cancelled operation to end
constexpr DWORD kReadChunk = 4096;         // bytes per ReadFile

// "COMn" becomes the device path "\\.\COMn", which every port number needs from COM10 on.
std::string SystemName(const std::string& device) {
    bool comName = device.size() > 3 && _strnicmp(device.c_str(), "COM", 3) == 0 &&
                   std::all_of(device.begin() + 3, device.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    return comName ? "\\\\.\\" + device : device;
}

// Whole milliseconds to the deadline, rounded up, so that a wait never ends before it.
DWORD RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

class TEvent {
  public:
    TEvent() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TEvent() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;
    HANDLE Get() const { return handle_; }

  private:
    HANDLE handle_;
};

// One overlapped operation's OVERLAPPED, completion event, result word and data bytes,
// kept on the heap: when the system does not end a stopped operation within kStopWaitMs,
// the line keeps it until the handle is closed rather than let the system use freed memory.
struct TOverlappedOp {
    OVERLAPPED ov{};
    TEvent done;
    DWORD mask = 0;           // WaitCommEvent's events
    std::vector<char> bytes;  // what a write sends or a read fills

    explicit TOverlappedOp(std::size_t size = 0) : bytes(size) { ov.hEvent = done.Get(); }
};

enum class TEnd { kCompleted, kTimedOut, kWoken };

// Waits for `op`, the wake event (may be null) or the time-out, whichever comes first.
TEnd Await(TOverlappedOp& op, HANDLE wake, DWORD timeoutMs) {
    HANDLE handles[2] = {op.ov.hEvent, wake};
    const DWORD result = WaitForMultipleObjects(wake != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0) return TEnd::kCompleted;
    return result == WAIT_OBJECT_0 + 1 ? TEnd::kWoken : TEnd::kTimedOut;
}

// After the caller has asked the system to stop `op` (cancel, purge, new event mask),
// waits at most kStopWaitMs for it to end. True when it ended; `transferred` then holds
// its byte count (the partial count of a stopped write). Never waits without a bound: a
// driver that neither cancels nor completes must not hold up a close for ever.
bool AwaitStopped(HANDLE device, TOverlappedOp& op, DWORD& transferred) {
    if (WaitForSingleObject(op.ov.hEvent, kStopWaitMs) != WAIT_OBJECT_0) return false;
    GetOverlappedResult(device, &op.ov, &transferred, FALSE);
    return true;
}

TOpenError OpenErrorFrom(DWORD error) {
    TOpenError result{TOpenCause::Other, {}};
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    result.SystemText.assign(text, length);
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_DEV_NOT_EXIST:
            result.Cause = TOpenCause::NotFound;
            break;
        case ERROR_ACCESS_DENIED:  // a COM port open in another program answers this
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            result.Cause = TOpenCause::Busy;
            break;
        case ERROR_INVALID_FUNCTION:  // GetCommState on something that is no port
        case ERROR_NOT_SUPPORTED:
            result.Cause = TOpenCause::NotSerialDevice;
            break;
        default:
            break;
    }
    return result;
}

// The errors a port gives once its device has been removed (a USB adapter pulled out).
bool DeviceGoneError(DWORD code) {
    return code == ERROR_BAD_COMMAND || code == ERROR_DEVICE_REMOVED ||
           code == ERROR_ACCESS_DENIED || code == ERROR_GEN_FAILURE;
}

DWORD InputQueued(HANDLE device, bool& failed) {
    DWORD errors = 0;
    COMSTAT status{};
    failed = ClearCommError(device, &errors, &status) == 0;
    return failed ? 0 : status.cbInQue;
}

}  // namespace

struct TSerialLine::TImpl {
    TLineLock lock;
    std::atomic<HANDLE> device{INVALID_HANDLE_VALUE};
    TEvent wake;
    std::mutex writeMutex;         // one writer at a time
    std::mutex commEventMutex;     // one pending WaitCommEvent per handle
    mutable std::mutex nameMutex;  // guards name and lastError
    std::string name;
    TOpenError lastError;
    std::atomic<bool> gone{false};  // the device went away from the open line
    std::mutex strandedMutex;
    std::vector<std::unique_ptr<TOverlappedOp>> stranded;  // stopped but not yet ended

    void RememberOutcome(TOpenError error) {
        std::lock_guard guard(nameMutex);
        lastError = std::move(error);
    }

    // Waits until the driver's output queue is empty, at most timeoutMs; on time-out
    // discards what is still queued. Polls the queue with a deadline: FlushFileBuffers would
    // wait for ever on a line held up by flow control.
    static int DrainOutput(HANDLE h, int timeoutMs) {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int first = -1;
        for (;;) {
            DWORD errors = 0;
            COMSTAT status{};
            const DWORD queued = ClearCommError(h, &errors, &status) ? status.cbOutQue : 0;
            if (first < 0) first = static_cast<int>(std::min<DWORD>(queued, 0x7FFFFFFF));
            if (queued == 0) return first;
            if (Clock::now() >= deadline) {
                PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
                return -1;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    // Discards input, and output only while the driver still holds some (a port emulated
    // over a pseudo-terminal would otherwise lose what the other side has not read yet).
    static void DiscardPending(HANDLE h, DWORD abortFlags) {
        DWORD errors = 0;
        COMSTAT status{};
        const bool outputQueued = !ClearCommError(h, &errors, &status) || status.cbOutQue > 0;
        PurgeComm(h, abortFlags | PURGE_RXCLEAR | (outputQueued ? PURGE_TXCLEAR : 0));
    }

    void CloseLocked() {
        gone.store(false);
        HANDLE h = device.load();
        if (h == INVALID_HANDLE_VALUE) return;
        DrainOutput(h, kCloseDrainMs);
        DiscardPending(h, PURGE_RXABORT | PURGE_TXABORT);
        EscapeCommFunction(h, CLRRTS);
        EscapeCommFunction(h, CLRDTR);
        CloseHandle(h);
        device.store(INVALID_HANDLE_VALUE);
        ReapStranded();
    }

    // Keeps an operation that did not end when stopped; see TOverlappedOp.
    void Strand(std::unique_ptr<TOverlappedOp> op) {
        std::lock_guard guard(strandedMutex);
        stranded.push_back(std::move(op));
    }

    // Closing the handle ends every operation on it. One that still has not ended is
    // left allocated: a small leak is better than the system writing into freed memory.
    void ReapStranded() {
        std::lock_guard guard(strandedMutex);
        for (auto& op : stranded) {
            if (WaitForSingleObject(op->ov.hEvent, kStopWaitMs) != WAIT_OBJECT_0) op.release();
        }
        stranded.clear();
    }

    // Waits up to timeoutMs for the comm event (input arrived) on h. Only the holder of
    // commEventMutex may call it. Whatever ends the wait early (time-out, wake event,
    // input that was queued before the wait began), the pending WaitCommEvent is ended
    // by setting the event mask again, which completes it at once, and is cancelled as
    // well; the line then waits a bounded time for it.
    enum class TCommWait { kInput, kTimedOut, kWoken, kNoEvent };
    TCommWait WaitForInputEvent(HANDLE h, DWORD timeoutMs) {
        auto op = std::make_unique<TOverlappedOp>();
        if (WaitCommEvent(h, &op->mask, &op->ov))
            return (op->mask & EV_RXCHAR) != 0 ? TCommWait::kInput : TCommWait::kNoEvent;
        if (GetLastError() != ERROR_IO_PENDING) return TCommWait::kNoEvent;
        bool failed = false;
        TEnd end = InputQueued(h, failed) > 0 ? TEnd::kTimedOut : Await(*op, wake.Get(), timeoutMs);
        if (end == TEnd::kCompleted) {
            DWORD ignored = 0;
            const bool ok = GetOverlappedResult(h, &op->ov, &ignored, FALSE) != 0;
            return ok && (op->mask & EV_RXCHAR) != 0 ? TCommWait::kInput : TCommWait::kNoEvent;
        }
        SetCommMask(h, EV_RXCHAR);
        CancelIoEx(h, &op->ov);
        DWORD ignored = 0;
        if (!AwaitStopped(h, *op, ignored)) Strand(std::move(op));
        return end == TEnd::kWoken ? TCommWait::kWoken : TCommWait::kTimedOut;
    }

    // Sets the wake event before the exclusive lock is taken; cleared under it.
    void WakeWaiters() { SetEvent(wake.Get()); }
    void ClearWake() { ResetEvent(wake.Get()); }
};

TSerialLine::TSerialLine() : impl_(std::make_unique<TImpl>()) {}

TSerialLine::~TSerialLine() {
    Close();
}

void TSerialLine::Connect(const std::string& device) {
    impl_->WakeWaiters();
    std::unique_lock lock(impl_->lock);
    impl_->ClearWake();
    impl_->CloseLocked();
    {
        std::lock_guard name(impl_->nameMutex);
        impl_->name = device;
    }
    // Share mode 0: the system refuses every other opening while this one holds it.
    HANDLE h = CreateFileA(SystemName(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        impl_->RememberOutcome(OpenErrorFrom(GetLastError()));
        return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {  // not a serial device
        TOpenError error = OpenErrorFrom(GetLastError());
        error.Cause = TOpenCause::NotSerialDevice;
        CloseHandle(h);
        impl_->RememberOutcome(std::move(error));
        return;
    }
    SetupComm(h, kQueueSize, kQueueSize);
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    SetCommState(h, &dcb);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // with zero totals: return what is queued
    SetCommTimeouts(h, &timeouts);
    SetCommMask(h, EV_RXCHAR);
    EscapeCommFunction(h, SETDTR);
    EscapeCommFunction(h, SETRTS);
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    impl_->device.store(h);
    impl_->RememberOutcome({});
}

void TSerialLine::Configure(int baud, int dataBits, char parity, int stopBitsCode, bool softFlow,
                            bool hardFlow) {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return;
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = static_cast<BYTE>(dataBits >= 5 && dataBits <= 8 ? dataBits : 8);
    switch (parity) {
        case 'O':
            dcb.Parity = ODDPARITY;
            break;
        case 'E':
            dcb.Parity = EVENPARITY;
            break;
        case 'M':
            dcb.Parity = MARKPARITY;
            break;
        case 'S':
            dcb.Parity = SPACEPARITY;
            break;
        default:
            dcb.Parity = NOPARITY;
            break;
    }
    dcb.fParity = dcb.Parity != NOPARITY;
    dcb.StopBits = stopBitsCode == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutX = softFlow;
    dcb.fInX = softFlow;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = kQueueSize / 4;
    dcb.XoffLim = kQueueSize / 4;
    dcb.fOutxCtsFlow = hardFlow;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = hardFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    SetCommState(h, &dcb);
}

int TSerialLine::SendBuffer(const void* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    std::shared_lock lock(impl_->lock);
    std::lock_guard writer(impl_->writeMutex);
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return 0;
    auto op = std::make_unique<TOverlappedOp>(static_cast<std::size_t>(count));
    std::memcpy(op->bytes.data(), data, op->bytes.size());
    DWORD written = 0;
    if (WriteFile(h, op->bytes.data(), static_cast<DWORD>(count), &written, &op->ov))
        return static_cast<int>(written);
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    if (Await(*op, impl_->wake.Get(), kWriteTimeoutMs) == TEnd::kCompleted) {
        GetOverlappedResult(h, &op->ov, &written, FALSE);
        return static_cast<int>(written);
    }
    // Timed out or closing: drop the rest of the output.
    PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
    CancelIoEx(h, &op->ov);
    if (!AwaitStopped(h, *op, written)) {
        impl_->Strand(std::move(op));
        return 0;
    }
    return static_cast<int>(written);
}

int TSerialLine::SendText(const std::string& text) {
    return SendBuffer(text.data(), static_cast<int>(text.size()));
}

std::string TSerialLine::Receive() {
    std::shared_lock lock(impl_->lock);
    std::string result;
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return result;
    while (result.size() < static_cast<size_t>(kMaxReceiveBytes)) {
        bool failed = false;
        DWORD queued = InputQueued(h, failed);
        if (failed && DeviceGoneError(GetLastError())) impl_->gone.store(true);
        DWORD want = std::min<DWORD>(
            {queued, kReadChunk, static_cast<DWORD>(kMaxReceiveBytes - result.size())});
        if (want == 0) break;
        auto op = std::make_unique<TOverlappedOp>(want);
        DWORD got = 0;
        if (!ReadFile(h, op->bytes.data(), want, &got, &op->ov)) {
            const DWORD code = GetLastError();
            if (DeviceGoneError(code)) impl_->gone.store(true);
            if (code != ERROR_IO_PENDING) break;
            if (Await(*op, nullptr, kReadCompletionMs) == TEnd::kCompleted) {
                GetOverlappedResult(h, &op->ov, &got, FALSE);
            } else {
                CancelIoEx(h, &op->ov);
                if (!AwaitStopped(h, *op, got))
                    impl_->Strand(std::move(op));
                else
                    result.append(op->bytes.data(), got);
                break;
            }
        }
        if (got == 0) break;
        result.append(op->bytes.data(), got);
    }
    return result;
}

bool TSerialLine::CanRead(int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    {
        std::shared_lock lock(impl_->lock);
        HANDLE h = impl_->device.load();
        if (h != INVALID_HANDLE_VALUE) {
            // Only one WaitCommEvent may be pending per handle: the first thread here waits
            // on the comm event, any other one polls the input queue every kPollInterval.
            // A comm event that ends with no input (wine ends it at once on a
            // pseudo-terminal, whose modem lines it cannot read) is no use for the rest of
            // this call either, which then polls too. Either way the wait lasts until input
            // comes, the time is up, or Connect or Close wakes it.
            std::unique_lock eventLock(impl_->commEventMutex, std::try_to_lock);
            bool useCommEvent = eventLock.owns_lock();
            bool failed = false;
            for (;;) {
                if (InputQueued(h, failed) > 0) return true;
                if (failed) {
                    if (DeviceGoneError(GetLastError())) impl_->gone.store(true);
                    break;
                }
                const DWORD left = RemainingMs(deadline);
                if (left == 0) return false;
                if (useCommEvent) {
                    const auto result = impl_->WaitForInputEvent(h, left);
                    if (result == TImpl::TCommWait::kWoken) return false;
                    if (result == TImpl::TCommWait::kNoEvent) useCommEvent = false;
                } else if (WaitForSingleObject(impl_->wake.Get(),
                                               std::min<DWORD>(left, kPollInterval.count())) ==
                           WAIT_OBJECT_0) {
                    return false;
                }
            }
            // The device failed (unplugged): sit out the time so a polling loop does not spin.
        }
    }
    std::this_thread::sleep_until(deadline);
    return false;
}

int TSerialLine::Drain(int timeoutMs) {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return 0;
    return TImpl::DrainOutput(h, std::max(0, timeoutMs));
}

void TSerialLine::Flush() {
    Drain(kWriteTimeoutMs);
}

void TSerialLine::Purge() {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h != INVALID_HANDLE_VALUE) TImpl::DiscardPending(h, 0);
}

void TSerialLine::Close() {
    if (!impl_) return;
    impl_->WakeWaiters();
    std::unique_lock lock(impl_->lock);
    impl_->ClearWake();
    impl_->CloseLocked();
}

bool TSerialLine::Cts() {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD status = 0;
    if (!GetCommModemStatus(h, &status)) return true;  // no modem lines to report
    return (status & MS_CTS_ON) != 0;
}

bool TSerialLine::Gone() const {
    return impl_->gone.load();
}

bool TSerialLine::IsOpen() const {
    return impl_->device.load() != INVALID_HANDLE_VALUE;
}

std::string TSerialLine::Device() const {
    std::lock_guard name(impl_->nameMutex);
    return impl_->name;
}

TOpenError TSerialLine::LastError() const {
    std::lock_guard name(impl_->nameMutex);
    return impl_->lastError;
}
