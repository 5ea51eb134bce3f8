// The station's decisions, driven by tables of event sequences: once per plug-in, no device, the
// retries, several fixtures, and the stop.
#include "station/station_logic.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quenmar::station {

// Readable failures: "probe A", "update A try 2 (entry)", "finish".
void PrintTo(const StationAction& a, std::ostream* os) {
    // Google Test calls this PrintTo to show StationAction values in failed comparisons, instead
    // of dumping their raw bytes.
    switch (a.kind) {
        case StationAction::Kind::Probe:
            *os << "probe " << a.port;
            break;
        case StationAction::Kind::Update:
            *os << "update " << a.port << " try " << a.attempt
                << (a.fromBootloaderEntry ? " (entry)" : "");
            break;
        case StationAction::Kind::Finish:
            *os << "finish";
            break;
    }
}

namespace {

using Kind = StationEvent::Kind;

// The event builders leave every field but the kind and the port empty. Answered differs from
// Silent only in its boolean, which it sets to true.
StationEvent Appear(const std::string& port) {
    return {Kind::Appeared, port, {}, false, {}, {}};
}
StationEvent Gone(const std::string& port) {
    return {Kind::Gone, port, {}, false, {}, {}};
}
StationEvent Answered(const std::string& port) {
    return {Kind::ProbeEnded, port, {}, true, {}, {}};
}
StationEvent Silent(const std::string& port) {
    return {Kind::ProbeEnded, port, {}, false, {}, {}};
}
StationEvent Ended(const std::string& port, OutcomeKind kind) {
    StationEvent ended{Kind::TryEnded, port, {}, false, {}, {}};
    ended.result.kind = kind;
    // A completed try has an empty reason. Any other outcome gets its name plus " here", so a
    // failed try reads "failed here", as the status test expects.
    ended.reason = kind == OutcomeKind::Completed ? "" : std::string(OutcomeName(kind)) + " here";
    return ended;
}
// A failed try after which the line said the device went away.
StationEvent EndedGone(const std::string& port) {
    StationEvent ended = Ended(port, OutcomeKind::Failed);
    // deviceGone marks that the try itself saw the unplug, which can arrive before the watcher's
    // Gone event.
    ended.result.deviceGone = true;
    return ended;
}
StationEvent StopNow() {
    return {Kind::Stop, {}, {}, false, {}, {}};
}

StationAction Probe(const std::string& port) {
    return {StationAction::Kind::Probe, port, 0, false};
}
StationAction Update(const std::string& port, int attempt = 1) {
    // Attempt 1 starts from the probe. Any later attempt is a retry, expected to start from the
    // bootloader entry, so fromBootloaderEntry is attempt > 1.
    return {StationAction::Kind::Update, port, attempt, attempt > 1};
}
StationAction Finish() {
    return {StationAction::Kind::Finish, {}, 0, false};
}

// One event fed to the logic, with the exact actions Handle must return for it, in order; an empty
// list means nothing starts.
struct Step {
    StationEvent event;
    std::vector<StationAction> expected;
};

// A named sequence run with a retry limit; after its last step, the summary must show the totals
// that follow.
struct Case {
    const char* name;
    int retries;
    std::vector<Step> steps;
    // What the summary says at the end.
    int devices;
    int completed;
    int failed;
    int tries;
    int noDevice;
    std::vector<std::string> incomplete;  // ports, in order
};

const OutcomeKind kOk = OutcomeKind::Completed;
const OutcomeKind kFail = OutcomeKind::Failed;

// After each case's steps come, in order, the devices, completed, failed, tries and no-device
// counts, then the incomplete ports. For example, two retries that all fail give 3 tries but only
// 1 failed device, and "A" is left incomplete.
const Case kCases[] = {
    {"UpdatedOncePerPlugIn",
     0,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}},
      {Appear("A"), {}},  // a duplicate notice while still plugged in: nothing
      {Gone("A"), {}},
      {Appear("A"), {Probe("A")}},  // plugged in again: updated again
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     2,
     2,
     0,
     2,
     0,
     {}},
    {"NoDeviceIsTriedAgainOnlyAfterComingBack",
     0,
     {{Appear("A"), {Probe("A")}},
      {Silent("A"), {}},
      {Appear("A"), {}},
      {Gone("A"), {}},
      {Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     1,
     1,
     0,
     1,
     1,
     {}},
    {"FailedTriesAgainFromTheBootloaderEntryUpToTheLimit",
     2,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kFail), {Update("A", 2)}},
      {Ended("A", kFail), {Update("A", 3)}},
      {Ended("A", kFail), {}}},
     1,
     0,
     1,
     3,
     0,
     {"A"}},
    {"RetryThatCompletesCountsOneCompletedDevice",
     1,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kFail), {Update("A", 2)}},
      {Ended("A", kOk), {}}},
     1,
     1,
     0,
     2,
     0,
     {}},
    {"WithoutRetriesAFailureIsFinal",
     0,
     {{Appear("A"), {Probe("A")}}, {Answered("A"), {Update("A")}}, {Ended("A", kFail), {}}},
     1,
     0,
     1,
     1,
     0,
     {"A"}},
    {"UnconfirmedIsNotRetried",
     3,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", OutcomeKind::SentUnconfirmed), {}}},
     1,
     0,
     0,
     1,
     0,
     {"A"}},
    {"UnpluggedMidTransferIsNotRetriedAndIsNewWhenBack",
     2,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Gone("A"), {}},
      {Ended("A", kFail), {}},
      {Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     2,
     1,
     1,
     2,
     0,
     {"A"}},
    // The try sees the unplug before the watcher's next listing does.
    {"UnpluggedTryIsNotRetriedBeforeThePortIsSeenGone",
     2,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {EndedGone("A"), {}},
      {Gone("A"), {}},
      {Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     2,
     1,
     1,
     2,
     0,
     {"A"}},
    {"ReplugDuringTheTryIsProbedOnceTheTryHasEnded",
     2,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Gone("A"), {}},
      {Appear("A"), {}},  // the old try still runs on the old line
      {Ended("A", kFail), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     2,
     1,
     1,
     2,
     0,
     {"A"}},
    {"ReplugDuringTheProbeProbesAgain",
     0,
     {{Appear("A"), {Probe("A")}},
      {Gone("A"), {}},
      {Appear("A"), {}},
      {Silent("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}}},
     1,
     1,
     0,
     1,
     0,
     {}},
    {"GoneDuringTheProbeIsForgotten",
     0,
     {{Appear("A"), {Probe("A")}}, {Gone("A"), {}}, {Answered("A"), {}}},
     0,
     0,
     0,
     0,
     0,
     {}},
    {"FixturesAreIndependent",
     1,
     {{Appear("A"), {Probe("A")}},
      {Appear("B"), {Probe("B")}},
      {Answered("B"), {Update("B")}},
      {Silent("A"), {}},
      {Ended("B", kFail), {Update("B", 2)}},
      {Gone("A"), {}},
      {Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {Ended("A", kOk), {}},
      {Ended("B", kOk), {}}},
     2,
     2,
     0,
     3,
     1,
     {}},
    {"StopWaitsForRunningTriesAndStartsNothing",
     3,
     {{Appear("A"), {Probe("A")}},
      {Appear("B"), {Probe("B")}},
      {Answered("A"), {Update("A")}},
      {StopNow(), {}},
      {Answered("B"), {}},  // answered, but no update starts any more
      {Appear("C"), {}},
      {Ended("A", OutcomeKind::Stopped), {Finish()}},
      {Appear("D"), {}}},  // finished: nothing more happens
     1,
     0,
     0,
     1,
     0,
     {"A"}},
    {"StopWhenIdleFinishesAtOnce",
     0,
     {{Appear("A"), {Probe("A")}}, {Silent("A"), {}}, {StopNow(), {Finish()}}},
     0,
     0,
     0,
     0,
     1,
     {}},
    {"AFailureWhileStoppingIsNotRetried",
     2,
     {{Appear("A"), {Probe("A")}},
      {Answered("A"), {Update("A")}},
      {StopNow(), {}},
      {Ended("A", kFail), {Finish()}}},
     1,
     0,
     1,
     1,
     0,
     {"A"}},
    {"EventsForUnknownPortsChangeNothing",
     0,
     {{Gone("X"), {}},
      {Answered("X"), {}},
      {Ended("X", kOk), {}},
      {Appear("A"), {Probe("A")}},
      {Ended("A", kOk), {}},  // a try that was never started
      {Answered("A"), {Update("A")}},
      {Answered("A"), {}}},  // a second probe ending
     0,
     0,
     0,
     0,
     0,
     {}},
};

// Runs each table entry as its own test, named after its case.
class StationLogicTable : public ::testing::TestWithParam<Case> {};

TEST_P(StationLogicTable, ActionsAndSummary) {
    const Case& c = GetParam();
    // retries counts the tries allowed after the first, so a limit of 2 allows attempts 1 to 3.
    StationLogic logic(c.retries);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // Steps are numbered from 1 in failure messages, matching their order in the table.
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // The actions are compared as whole vectors, so a missing, extra or reordered action fails
        // the step.
        EXPECT_EQ(logic.Handle(c.steps[i].event), c.steps[i].expected);
    }
    const StationSummary& s = logic.Summary();
    EXPECT_EQ(s.devices, c.devices);
    // The counts map holds only outcomes that happened, so a missing key is read as 0 instead of
    // through at(), which would throw.
    EXPECT_EQ(s.counts.count(kOk) ? s.counts.at(kOk) : 0, c.completed);
    EXPECT_EQ(s.counts.count(kFail) ? s.counts.at(kFail) : 0, c.failed);
    EXPECT_EQ(s.tries, c.tries);
    EXPECT_EQ(s.noDevice, c.noDevice);
    // Only the ports are compared, in the order the summary lists them.
    std::vector<std::string> incomplete;
    for (const IncompleteDevice& d : s.incomplete) incomplete.push_back(d.port);
    EXPECT_EQ(incomplete, c.incomplete);
}

// The lambda turns each case's name into the test name, so the names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, StationLogicTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(StationLogic, StatusShowsEachTryAndTheLastOutcome) {
    // One retry allows two attempts, hence the maxAttempts of 2 below.
    StationLogic logic(1);
    UsbInfo usb{"0403:6001", "A50285BI", "FTDI", "FT232R"};
    // The port appears with USB facts, which stay with it all the way to its incomplete entry.
    logic.Handle({Kind::Appeared, "A", usb, false, {}, {}});
    EXPECT_EQ(logic.Status("A").state, PortState::Probing);
    logic.Handle(Answered("A"));
    EXPECT_EQ(logic.Status("A").state, PortState::Updating);
    EXPECT_EQ(logic.Status("A").attempt, 1);
    EXPECT_EQ(logic.Status("A").maxAttempts, 2);
    // After the first failure, the port stays Updating on attempt 2 and already shows the failed
    // outcome.
    logic.Handle(Ended("A", kFail));
    PortStatus retry = logic.Status("A");
    EXPECT_EQ(retry.state, PortState::Updating);
    EXPECT_EQ(retry.attempt, 2);
    EXPECT_TRUE(retry.hasOutcome);
    EXPECT_EQ(retry.lastOutcome.kind, kFail);
    // The second failure uses up the last attempt, so the port is Done and listed as incomplete,
    // with 2 attempts and that try's reason.
    logic.Handle(Ended("A", kFail));
    const PortStatus done = logic.Status("A");
    EXPECT_EQ(done.state, PortState::Done);
    EXPECT_EQ(done.usb.serialNumber, "A50285BI");
    ASSERT_EQ(logic.Summary().incomplete.size(), 1u);
    EXPECT_EQ(logic.Summary().incomplete[0].attempts, 2);
    EXPECT_EQ(logic.Summary().incomplete[0].reason, "failed here");
    EXPECT_EQ(logic.Summary().incomplete[0].usb.serialNumber, "A50285BI");
    // Unplugging returns the port to Absent, the same state that an unknown port reports.
    logic.Handle(Gone("A"));
    EXPECT_EQ(logic.Status("A").state, PortState::Absent);
    EXPECT_EQ(logic.Status("never").state, PortState::Absent);
}

}  // namespace
}  // namespace quenmar::station
