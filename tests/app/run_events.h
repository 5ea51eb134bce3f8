// What a window's run said, kept from the events the window publishes: the tests read the run's
// facts (blocks sent, polls, search passes, the image, the port, the result) here, as any
// listener of the window could, and read the window itself only for what it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/update_events.h"

class RunEvents {
  public:
    // The listener to give the window (CreateForm or Events.Subscribe); it must not outlive this.
    quenmar::update::Events::Listener Listener() {
        return [this](const quenmar::update::Event& event) { heard_.push_back(event); };
    }
    void Clear() { heard_.clear(); }

    template <class E>
    int Count() const {
        int n = 0;
        for (const auto& event : heard_) n += std::holds_alternative<E>(event) ? 1 : 0;
        return n;
    }
    template <class E>
    std::optional<E> Last() const {
        for (auto it = heard_.rbegin(); it != heard_.rend(); ++it)
            if (const auto* e = std::get_if<E>(&*it)) return *e;
        return std::nullopt;
    }

    // Search passes that ended without an answer: the scans once step 3 began (the start-up
    // scan before it is no pass).
    int SearchPasses() const {
        namespace update = quenmar::update;
        bool searching = false;
        int passes = 0;
        for (const auto& event : heard_) {
            if (const auto* step = std::get_if<update::StepEntered>(&event))
                searching = searching || step->step == 3;
            if (const auto* tick = std::get_if<update::SearchProgress>(&event))
                passes += searching && tick->index == 0 ? 1 : 0;
        }
        return passes;
    }
    // Bootloader polls written since the last bootloader entry.
    int PollsSinceEntry() const {
        namespace update = quenmar::update;
        int polls = 0;
        for (const auto& event : heard_) {
            if (std::holds_alternative<update::BootloaderWaitStarted>(event)) polls = 0;
            if (const auto* poll = std::get_if<update::PollSent>(&event)) polls = poll->number;
        }
        return polls;
    }
    // Blocks of the transfer counted as sent (0 before the first).
    int BlocksSent() const {
        const auto last = Last<quenmar::update::BlockSent>();
        return last ? last->sent : 0;
    }
    // The port the run uses: the device's once found, or the port opened by hand; empty before.
    std::string Port() const {
        namespace update = quenmar::update;
        std::string port;
        for (const auto& event : heard_) {
            if (const auto* tried = std::get_if<update::PortTried>(&event);
                tried && tried->result == update::PortResult::Opened)
                port = tried->port;
            if (const auto* found = std::get_if<update::DeviceFound>(&event)) port = found->port;
            if (const auto* entry = std::get_if<update::BootloaderWaitStarted>(&event))
                port = entry->port;
        }
        return port;
    }
    // The image the firmware file became (step 2), empty when none did.
    std::vector<std::uint8_t> Image() const {
        const auto ready = Last<quenmar::update::FirmwareReady>();
        if (!ready || !ready->image) return {};
        return *ready->image;
    }
    // The run's one result, once it ended.
    std::optional<quenmar::update::RunResult> Result() const {
        return Last<quenmar::update::RunResult>();
    }

  private:
    std::vector<quenmar::update::Event> heard_;
};
