// SIGINT, SIGTERM and SIGHUP as stop requests of a program's runs, and SIGPIPE ignored. The
// handler only counts the signal and writes one byte to a pipe (both async-signal-safe); the
// program's own loop waits on that pipe and stops its engine(s). A second signal is reported the
// same way: the loop then cuts the clean-up short instead of the handler ending the process.
//
// SIGINT and SIGHUP that were ignored when the program started stay ignored (a script's
// background job, nohup): whoever started it so meant it. SIGTERM stops in every case.
//
// A closed standard output (a reader such as `head` that went away) must not kill an update
// half-way: with SIGPIPE ignored a write fails with EPIPE instead, the update goes on, and the
// device ends with a whole image or in its bootloader, never between the two by accident.
#pragma once

#include <atomic>
#include <chrono>

namespace quenmar::engine {

class StopSignals {
  public:
    // Installs the handlers; only one instance may exist. Throws std::runtime_error when the
    // pipe (on Windows: the console handler) cannot be made. On Windows Ctrl-C, Ctrl-Break and
    // the console's close count as SIGINT, SIGBREAK and SIGTERM.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, 0 while none has come. Any thread.
    static int Received();
    // How many stop signals have come so far. Any thread.
    static int Count();
    // Set by the first signal. Any thread.
    static const std::atomic<bool>& Flag();
    // The pipe's reading end, readable once a signal has come (for poll()); -1 on Windows.
    static int Fd();
    // Waits up to `timeout` until Count() is above `seen`; returns Count(). Drains the pipe.
    static int WaitBeyond(int seen, std::chrono::milliseconds timeout);
    // "SIGINT", "SIGTERM", "SIGHUP" (Windows: "Ctrl-C", "Ctrl-Break", "the console's close")
    // or "a signal".
    static const char* Name(int signal);
};

}  // namespace quenmar::engine
