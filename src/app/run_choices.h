// The engine's questions to a person, carried to the GUI thread. The engine's thread asks and
// waits; the window shows what is asked (a box, the two buttons of step 2, the port choice) and
// answers from a click. Nothing here touches a widget: the window hands in how to show things.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

class TRunChoices final : public quenmar::engine::IChoices {
  public:
    // Runs a call on the GUI thread later (queued); a call whose window is gone is dropped.
    using Post = std::function<void(std::function<void()>)>;
    // What the window does for each question, on the GUI thread.
    struct Requests {
        std::function<void()> offerFirmwareChoice;  // "Load file" and "Download" are offered
        std::function<void(const std::vector<std::string>&)> offerPorts;  // a port by hand
        // The outcome's box; returns when the person has dismissed it.
        std::function<void(const quenmar::update::RunResult&)> showOutcome;
        // A firmware choice is awaited after an error; what is shown stays as it is.
        std::function<void()> awaitFirmwareChoice = [] {};
    };

    TRunChoices(Post post, Requests requests)
        : post_(std::move(post)), requests_(std::move(requests)) {}

    // ---- the engine's thread ----
    std::string AfterDownloadFailed(bool& retry) override;
    std::string AfterFirmwareError(bool& retry) override;
    std::optional<std::string> PickPort(const std::vector<std::string>& ports) override;
    void Acknowledge(const quenmar::update::RunResult& result) override;
    // The run was stopped: every question ends (Cancel). Any thread.
    void RunStopped() override { Cancel(); }

    // ---- the GUI thread: the person's answers, ignored while nothing of their kind is asked ----
    void DownloadAgain();
    void UseFile(const std::string& path);
    void UsePort(const std::string& port);
    // Whether the engine waits for a firmware choice / a port now.
    bool AsksForFirmware() const;
    bool AsksForPort() const;
    // Ends every wait, now and later, with no answer: the run is being stopped. Any thread.
    void Cancel();

  private:
    enum class Question { None, Firmware, Port, Box };
    struct Answer {
        bool retry = false;
        std::string text;
    };
    // Asks `question`: `show` runs on the GUI thread, then the engine's thread waits for Give or
    // Cancel. Nothing when cancelled.
    std::optional<Answer> Ask(Question question, std::function<void()> show);
    void Give(Question question, Answer answer);
    bool Asks(Question question) const;

    Post post_;
    Requests requests_;
    mutable std::mutex mutex_;
    std::condition_variable answered_;
    Question asked_ = Question::None;
    std::optional<Answer> answer_;
    bool cancelled_ = false;
};
