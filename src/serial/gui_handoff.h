// The synchronous hand-off of a call from a worker thread to the GUI thread, the thread
// of QCoreApplication::instance().
#pragma once

#include <functional>

// Runs call on the GUI thread when that thread next processes Qt events (or calls
// RunPendingGuiCalls), and returns once call has returned; an exception that escapes
// call is rethrown here, on the calling thread. Called on the GUI thread itself, or when
// no QCoreApplication exists, it runs call at once on the calling thread. Throws
// std::runtime_error when the call is dropped unrun (the application object went away
// first). The caller blocks until then: the GUI thread must not wait for the caller
// without processing events or calling RunPendingGuiCalls.
void RunOnGuiThread(const std::function<void()>& call);

// GUI thread only: runs every call handed over until now that has not run yet. Lets a
// GUI-thread wait make progress where Qt does not deliver the queued calls, as inside
// the handling of another queued call.
void RunPendingGuiCalls();
