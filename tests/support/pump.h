// Event pumping on the GUI (test) thread, for tests of Qt code.
#pragma once

#include <chrono>
#include <functional>

class Pty;

// Processes Qt events until done() holds or `timeout` has passed. Returns done().
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Processes Qt events for the given time.
void PumpFor(std::chrono::milliseconds time);
// Processes events until the slave side has read everything written to `pty` so far.
bool WaitConsumed(const Pty& pty);
