// The synchronous hand-off of a call from a worker thread to the GUI thread, the thread
// of QCoreApplication::instance().
#pragma once

#include <functional>

// Runs call on the GUI thread when that thread next processes Qt events, and returns
// once call has returned; an exception that escapes call is rethrown here, on the
// calling thread. Called on the GUI thread itself, or when no QCoreApplication exists,
// it runs call at once on the calling thread. Throws std::runtime_error when the call
// is dropped unrun (the application object went away before it ran). The caller blocks
// until then: the GUI thread must not wait for the caller without processing events.
void RunOnGuiThread(const std::function<void()>& call);
