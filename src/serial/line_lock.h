// The reader-writer lock of a serial line: shared by the I/O operations, exclusive for
// connecting and closing. A waiting exclusive holder keeps new shared holders out, so
// threads that poll the line in a loop cannot starve a close.
#pragma once

#include <condition_variable>
#include <mutex>

class TLineLock {
  public:
    void lock_shared() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard lock(mutex_);
        if (--readers_ == 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock lock(mutex_);
        ++writersWaiting_;
        changed_.wait(lock, [this] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
    }
    void unlock() {
        std::lock_guard lock(mutex_);
        writer_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writersWaiting_ = 0;
    bool writer_ = false;
};
