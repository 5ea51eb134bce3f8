/*
 * Carries the engine's questions to the GUI thread and waits there for the person's answer. Each
 * engine-side call goes through Ask, which records the question under the mutex, posts the
 * window's `show` call, then sleeps on the condition variable until Give stores an answer to that
 * same question or Cancel sets the cancelled flag. GUI-side answers go through Give, which drops
 * an answer when another question is pending or an answer is already held, so a stray or repeated
 * click has no effect. Cancel stays set: every later Ask returns nothing at once.
 */
#include "app/run_choices.h"

std::string TRunChoices::AfterDownloadFailed(bool& retry) {
    const std::optional<Answer> answer =
        Ask(Question::Firmware, [this] { requests_.offerFirmwareChoice(); });
    // On a cancel both outputs fall back: retry false and an empty text.
    retry = answer && answer->retry;
    return answer ? answer->text : std::string();
}

std::string TRunChoices::AfterFirmwareError(bool& retry) {
    // Answered by the same DownloadAgain or UseFile as a fresh offer; only what the window shows
    // differs.
    const std::optional<Answer> answer =
        Ask(Question::Firmware, [this] { requests_.awaitFirmwareChoice(); });
    retry = answer && answer->retry;
    return answer ? answer->text : std::string();
}

std::optional<std::string> TRunChoices::PickPort(const std::vector<std::string>& ports) {
    const std::optional<Answer> answer =
        Ask(Question::Port, [this, ports] { requests_.offerPorts(ports); });
    if (!answer) return std::nullopt;
    return answer->text;
}

void TRunChoices::Acknowledge(const quenmar::update::RunResult& result) {
    Ask(Question::Box, [this, result] {
        requests_.showOutcome(result);
        // The box answers itself once showOutcome returns after the person dismissed it, which
        // wakes the engine's thread; the empty answer is discarded.
        Give(Question::Box, {});
    });
}

// A download again is an answer with retry true and no text; a file or port carries its text with
// retry false.
void TRunChoices::DownloadAgain() { Give(Question::Firmware, {true, {}}); }
void TRunChoices::UseFile(const std::string& path) { Give(Question::Firmware, {false, path}); }
void TRunChoices::UsePort(const std::string& port) { Give(Question::Port, {false, port}); }
bool TRunChoices::AsksForFirmware() const { return Asks(Question::Firmware); }
bool TRunChoices::AsksForPort() const { return Asks(Question::Port); }

void TRunChoices::Cancel() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock before the notify, so a waiter that checks its predicate cannot miss
        // it.
        cancelled_ = true;
    }
    answered_.notify_all();
}

std::optional<TRunChoices::Answer> TRunChoices::Ask(Question question,
                                                    std::function<void()> show) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return std::nullopt;
        asked_ = question;
        // A leftover answer must not satisfy this new wait.
        answer_.reset();
    }
    // Posted after the lock is released; asked_ is already set, so an answer given before the wait
    // starts is kept.
    post_(std::move(show));
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups.
    answered_.wait(lock, [this] { return answer_.has_value() || cancelled_; });
    asked_ = Question::None;
    std::optional<Answer> answer = std::move(answer_);
    answer_.reset();
    // A cancel wins even over an answer that arrived with it.
    return cancelled_ ? std::nullopt : answer;
}

void TRunChoices::Give(Question question, Answer answer) {
    {
        std::lock_guard lock(mutex_);
        // Example: UsePort while a firmware choice is asked, or a second click after the first
        // answer, returns here unchanged.
        if (asked_ != question || answer_) return;
        answer_ = std::move(answer);
    }
    answered_.notify_all();
}

bool TRunChoices::Asks(Question question) const {
    std::lock_guard lock(mutex_);
    return asked_ == question && !answer_;
}
