// TSerialLine over the Windows communications API, with overlapped I/O so that one
// thread can wait for input while others read and write on the same handle.
//
// Reads never wait (interval time-out MAXDWORD: a read returns what is queued). Only one
// WaitCommEvent may be pending per handle, so the first thread in CanRead waits on the
// comm event and any other one polls the input queue every kPollInterval. A manual-reset
// wake event joins every wait, so Connect and Close can end the waits of other threads.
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
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "serial/line_lock.h"
#include "serial/serial_line.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollInterval{2};
constexpr DWORD kQueueSize = 4096;         // driver input and output queues, bytes
constexpr DWORD kReadCompletionMs = 1000;  // a read of queued bytes completes at once

// "COMn" becomes the device path "\\.\COMn", which every port number needs from COM10 on.
std::string SystemName(const std::string& device) {
    bool comName = device.size() > 3 && _strnicmp(device.c_str(), "COM", 3) == 0 &&
                   std::all_of(device.begin() + 3, device.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    return comName ? "\\\\.\\" + device : device;
}

DWORD RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

// Waits for an overlapped operation, the wake event or the time-out. On anything but
// completion the operation is cancelled. Returns true when it completed; transferred
// then holds its byte count (also the partial count of a cancelled write).
bool Complete(HANDLE device, OVERLAPPED& ov, HANDLE wake, DWORD timeoutMs, DWORD& transferred) {
    HANDLE handles[2] = {ov.hEvent, wake};
    DWORD count = wake != nullptr ? 2 : 1;
    DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (result == WAIT_OBJECT_0) return GetOverlappedResult(device, &ov, &transferred, FALSE) != 0;
    CancelIoEx(device, &ov);
    GetOverlappedResult(device, &ov, &transferred, TRUE);
    return false;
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
    std::mutex writeMutex;      // one writer at a time
    std::mutex commEventMutex;  // one pending WaitCommEvent per handle
    mutable std::mutex nameMutex;  // guards name and lastError
    std::string name;
    TOpenError lastError;

    void RememberOutcome(TOpenError error) {
        std::lock_guard guard(nameMutex);
        lastError = std::move(error);
    }

    void CloseLocked() {
        HANDLE h = device.load();
        if (h == INVALID_HANDLE_VALUE) return;
        PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
        EscapeCommFunction(h, CLRRTS);
        EscapeCommFunction(h, CLRDTR);
        CloseHandle(h);
        device.store(INVALID_HANDLE_VALUE);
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
    TEvent done;
    OVERLAPPED ov{};
    ov.hEvent = done.Get();
    DWORD written = 0;
    if (WriteFile(h, data, static_cast<DWORD>(count), &written, &ov))
        return static_cast<int>(written);
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    if (!Complete(h, ov, impl_->wake.Get(), kWriteTimeoutMs, written)) {
        PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);  // timed out or closing: drop the rest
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
    TEvent done;
    char buf[4096];
    while (result.size() < static_cast<size_t>(kMaxReceiveBytes)) {
        bool failed = false;
        DWORD queued = InputQueued(h, failed);
        DWORD want = std::min<DWORD>({queued, static_cast<DWORD>(sizeof buf),
                                      static_cast<DWORD>(kMaxReceiveBytes - result.size())});
        if (want == 0) break;
        OVERLAPPED ov{};
        ov.hEvent = done.Get();
        ResetEvent(done.Get());
        DWORD got = 0;
        if (!ReadFile(h, buf, want, &got, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) break;
            if (!Complete(h, ov, nullptr, kReadCompletionMs, got)) {
                result.append(buf, got);
                break;
            }
        }
        if (got == 0) break;
        result.append(buf, got);
    }
    return result;
}

bool TSerialLine::CanRead(int timeoutMs) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    {
        std::shared_lock lock(impl_->lock);
        HANDLE h = impl_->device.load();
        if (h != INVALID_HANDLE_VALUE) {
            bool failed = false;
            if (InputQueued(h, failed) > 0) return true;
            if (!failed) {
                std::unique_lock eventLock(impl_->commEventMutex, std::try_to_lock);
                if (eventLock.owns_lock()) {
                    TEvent done;
                    OVERLAPPED ov{};
                    ov.hEvent = done.Get();
                    DWORD mask = 0;
                    if (WaitCommEvent(h, &mask, &ov)) return (mask & EV_RXCHAR) != 0;
                    if (GetLastError() == ERROR_IO_PENDING) {
                        if (InputQueued(h, failed) > 0) {  // arrived before the wait began
                            DWORD ignored = 0;
                            CancelIoEx(h, &ov);
                            GetOverlappedResult(h, &ov, &ignored, TRUE);
                            return true;
                        }
                        DWORD ignored = 0;
                        if (Complete(h, ov, impl_->wake.Get(), RemainingMs(deadline), ignored)) {
                            return (mask & EV_RXCHAR) != 0 || InputQueued(h, failed) > 0;
                        }
                        return false;
                    }
                } else {
                    // Another thread owns the comm event: look at the queue now and then.
                    while (Clock::now() < deadline) {
                        if (WaitForSingleObject(impl_->wake.Get(),
                                                static_cast<DWORD>(kPollInterval.count())) ==
                            WAIT_OBJECT_0) {
                            return false;
                        }
                        if (InputQueued(h, failed) > 0) return true;
                        if (failed) break;
                    }
                    if (!failed) return false;
                }
            }
            // The device failed (unplugged): sit out the time so a polling loop does not spin.
        }
    }
    std::this_thread::sleep_until(deadline);
    return false;
}

void TSerialLine::Flush() {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h == INVALID_HANDLE_VALUE) return;
    // Waits on the output queue with a deadline: FlushFileBuffers would wait for ever on a
    // line held up by flow control.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(h, &errors, &status) || status.cbOutQue == 0) return;
        if (Clock::now() >= deadline) {
            PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

void TSerialLine::Purge() {
    std::shared_lock lock(impl_->lock);
    HANDLE h = impl_->device.load();
    if (h != INVALID_HANDLE_VALUE) PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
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
