// The station: every device plugged into a watched port is probed and updated once per plug-in,
// failed tries are tried again, each try ends as one report line, and a stop lets running
// updates end at a block boundary before the summary.
//
// Threads: ports are fed in by the watcher's thread (PortAppeared / PortGone); Run's thread takes
// the decisions (StationLogic); each probe and each try runs on a thread of its own, so fixtures
// are independent. The view's calls come from all of these threads (see IStationView).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "station/device_updater.h"
#include "station/port_watcher.h"
#include "station/report_writer.h"
#include "station/station_logic.h"

namespace quenmar::station {

// What a display of the station is told. Calls may come from several threads at once; an
// implementation guards its own state. None may throw.
class IStationView {
  public:
    virtual ~IStationView() = default;
    // A port's status changed (Run's thread).
    virtual void PortChanged(const PortStatus& status) = 0;
    // Progress of the try on `port` (that try's thread); bytesPerSecond is the transfer's mean so
    // far, 0 before the first block.
    virtual void Progress(const std::string& port, const UpdateProgress& progress,
                          double bytesPerSecond) = 0;
    // A try ended; its report line (when there is a report) is written already, or kept while
    // the report has no room (that try's thread).
    virtual void TryEnded(const TryRecord& record) = 0;
    // A report line could not be written (its message names the file and the cause): no new
    // update starts and the station ends when the running ones have; their lines are kept until
    // there is room. Once per station (that try's thread).
    virtual void ReportFailed(const std::string& message) = 0;
};

struct StationOptions {
    int retries = 0;  // tries after a failed one, per plug-in
    // Set (by a signal handler, say) to stop the station; also the stop every running probe and
    // update sees. May be null: then only RequestStop stops it.
    std::atomic<bool>* stopFlag = nullptr;
};

class Station {
  public:
    // `updater`, `view` and `report` (may be null) must outlive the station.
    Station(IDeviceUpdater& updater, StationOptions options, IStationView& view,
            ReportWriter* report);
    // Requests a stop and waits for running probes and tries.
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Any thread (the watcher's handlers).
    void PortAppeared(const PortInfo& port);
    void PortGone(const std::string& port);
    // Asks for the end: no new probe or update starts; running ones stop at a block boundary.
    // Any thread; not from a signal handler (set the stop flag there).
    void RequestStop();

    // Takes decisions until a stop was requested and every running probe and try has ended
    // (their report lines written); returns the summary. Notices the stop flag within 200 ms.
    // Call once.
    StationSummary Run();

    // Handlers that feed a PortWatcher's changes to this station.
    WatchHandlers Handlers();

  private:
    void Post(StationEvent event);
    void Execute(const StationAction& action);
    void RunProbe(std::string port);
    void RunTry(std::string port, UsbInfo usb, int attempt, bool fromBootloaderEntry);
    void Join(const std::string& port);

    IDeviceUpdater& updater_;
    StationOptions options_;
    IStationView& view_;
    ReportWriter* report_;
    std::atomic<bool> ownStop_{false};
    std::atomic<bool>& stop_;  // the options' flag, or ownStop_
    std::atomic<bool> reportFailed_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<StationEvent> events_;  // guarded by mutex_

    StationLogic logic_;                          // Run's thread only
    std::map<std::string, std::thread> workers_;  // Run's thread only (and the destructor)
    std::map<std::string, UsbInfo> usb_;          // Run's thread only
};

}  // namespace quenmar::station
