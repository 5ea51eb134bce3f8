#include "station/station.h"

namespace quenmar::station {

namespace {
constexpr std::chrono::milliseconds kStopFlagLook{200};
}  // namespace

Station::Station(IDeviceUpdater& updater, StationOptions options, IStationView& view,
                 ReportWriter* report)
    : updater_(updater),
      options_(options),
      view_(view),
      report_(report),
      stop_(options.stopFlag != nullptr ? *options.stopFlag : ownStop_),
      logic_(options.retries) {}

Station::~Station() {
    stop_.store(true);
    for (auto& [port, worker] : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void Station::Post(StationEvent event) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(std::move(event));
    }
    wake_.notify_one();
}

void Station::PortAppeared(const PortInfo& port) {
    StationEvent event;
    event.kind = StationEvent::Kind::Appeared;
    event.port = port.name;
    event.usb = port.usb;
    Post(std::move(event));
}

void Station::PortGone(const std::string& port) {
    StationEvent event;
    event.kind = StationEvent::Kind::Gone;
    event.port = port;
    Post(std::move(event));
}

void Station::RequestStop() {
    stop_.store(true);
    Post(StationEvent{});  // Kind::Stop
}

WatchHandlers Station::Handlers() {
    return {[this](const PortInfo& port) { PortAppeared(port); },
            [this](const std::string& port) { PortGone(port); }};
}

void Station::Join(const std::string& port) {
    const auto it = workers_.find(port);
    if (it == workers_.end()) return;
    if (it->second.joinable()) it->second.join();
    workers_.erase(it);
}

void Station::RunProbe(std::string port) {
    StationEvent event;
    event.kind = StationEvent::Kind::ProbeEnded;
    event.port = port;
    event.answered = updater_.Probe(port, [this] { return stop_.load(std::memory_order_relaxed); });
    Post(std::move(event));
}

void Station::RunTry(std::string port, UsbInfo usb, int attempt, bool fromBootloaderEntry) {
    TryRecord record;
    record.port = port;
    record.usb = std::move(usb);
    record.attempt = attempt;
    record.start = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point transferStart{};
    int blockCount = 0;
    const auto show = [&](const UpdateProgress& p) {
        double rate = 0;
        if (p.stage == update::Stage::Transfer && p.blocksSent > 0) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - transferStart)
                    .count();
            if (seconds > 0) rate = p.blocksSent * 128.0 / seconds;
        }
        view_.Progress(port, p, rate);
    };
    // The try's events as the run makes them: the bootloader wait, the transfer's start, every
    // block. The transfer's rate counts from its start.
    const auto listener = [&](const update::Event& event) {
        if (std::holds_alternative<update::BootloaderWaitStarted>(event)) {
            show({update::Stage::Bootloader, 0, blockCount});
        } else if (const auto* t = std::get_if<update::TransferStarted>(&event)) {
            blockCount = t->blockCount;
            transferStart = std::chrono::steady_clock::now();
            show({update::Stage::Transfer, 0, blockCount});
        } else if (const auto* b = std::get_if<update::BlockSent>(&event)) {
            show({update::Stage::Transfer, b->sent, b->total});
        }
    };
    record.result = updater_.Update(
        port, fromBootloaderEntry, [this] { return stop_.load(std::memory_order_relaxed); },
        listener);
    record.reason = updater_.Reason(record.result);
    record.end = std::chrono::system_clock::now();
    if (report_ != nullptr && !report_->Append(record) && !reportFailed_.exchange(true)) {
        // The line is kept to be written once there is room (or shown at the end). No new
        // update starts, since its record could not be kept; the transfers running on other
        // fixtures go on to their end: stopping them would leave those devices in their
        // bootloader for want of disk space.
        view_.ReportFailed(report_->Failure());
        Post(StationEvent{});  // Kind::Stop, without the stop flag the running tries watch
    }
    view_.TryEnded(record);
    StationEvent event;
    event.kind = StationEvent::Kind::TryEnded;
    event.port = port;
    event.result = record.result;
    event.reason = record.reason;
    Post(std::move(event));
}

void Station::Execute(const StationAction& action) {
    switch (action.kind) {
        case StationAction::Kind::Probe:
            Join(action.port);
            workers_[action.port] = std::thread(&Station::RunProbe, this, action.port);
            break;
        case StationAction::Kind::Update:
            Join(action.port);
            workers_[action.port] =
                std::thread(&Station::RunTry, this, action.port, logic_.Status(action.port).usb,
                            action.attempt, action.fromBootloaderEntry);
            break;
        case StationAction::Kind::Finish:
            break;
    }
}

StationSummary Station::Run() {
    bool stopPosted = false;
    while (!logic_.Finished()) {
        StationEvent event;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            if (!wake_.wait_for(hold, kStopFlagLook, [this] { return !events_.empty(); })) {
                if (stop_.load() && !stopPosted) {
                    stopPosted = true;
                    events_.push_back(StationEvent{});
                }
                continue;
            }
            event = std::move(events_.front());
            events_.pop_front();
        }
        if (event.kind == StationEvent::Kind::Stop) stopPosted = true;
        // A worker's last act is to post its ending: its thread can be joined now.
        if (event.kind == StationEvent::Kind::ProbeEnded ||
            event.kind == StationEvent::Kind::TryEnded) {
            Join(event.port);
        }
        const PortStatus before = logic_.Status(event.port);
        const std::vector<StationAction> actions = logic_.Handle(event);
        // The view hears of the new state before the probe or try it starts says anything.
        if (!event.port.empty()) {
            const PortStatus after = logic_.Status(event.port);
            if (after.state != before.state || after.attempt != before.attempt ||
                after.present != before.present) {
                view_.PortChanged(after);
            }
        }
        for (const StationAction& action : actions) Execute(action);
    }
    for (auto& [port, worker] : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    return logic_.Summary();
}

}  // namespace quenmar::station
