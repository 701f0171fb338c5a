// The server side of one terminal view: a channel per terminal id with its
// command loop (all channel state), its backend worker (the only caller of
// its lease) and its outbound pump, meeting only through queues.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/sync/chan.h"
#include "base/sync/timer.h"
#include "server/internal/wsapi/backend.h"
#include "server/internal/wsapi/decode.h"
#include "server/internal/wsapi/writer.h"

namespace corvanta::wire {
class TerminalServerMessage;
}  // namespace corvanta::wire

namespace corvanta::wsapi::detail {

class MultiplexConnection;
struct terminalStateSubscription;

// The state wake-ups a channel's loop waits on: the subscription queue's
// wait signal, the session state's, eight of the application state's and
// the topology projection's; absent ones are null.
inline constexpr int kStateWakeQueue = 0;
inline constexpr int kStateWakeSession = 1;
inline constexpr int kStateWakeApp = 2;
inline constexpr int kStateWakeProjection = 10;
using terminalStateWakes = std::array<base::Signal, 11>;

enum class terminalSwitchStage : uint8_t {
  inactive = 0,
  steady = 1,
  resolving = 2,
  validating = 3,
  selecting = 4,
  focusing = 5,
  presenting = 6,
};
std::string_view stageName(terminalSwitchStage stage);

// Shared by the jobs of one switch; set once when its queued input must no
// longer reach the terminal.
struct terminalSwitchInputGate {
  std::atomic<bool> dropped{false};
};

struct terminalInputJob {
  TerminalInputDataV3 input;
};
struct terminalQueryReplyJob {
  std::string data;
};
struct terminalSetBackgroundJob {
  std::string background;
};
struct terminalResizeJob {
  uint16_t cols = 0, rows = 0;
  bool lockTTYSize = false;
  bool claimLayout = false;
  uint64_t ackSeq = 0;
};
struct terminalVisibilityJob {
  bool visible = false;
};
struct terminalResolveJob {
  TerminalOpenRequestV3 open;
};
struct terminalValidateJob {
  bool fromSteady = false;
  bool probeContinuous = false;
};
struct terminalFollowJob {};
struct terminalLayoutClaimJob {};
struct terminalRepaintJob {};
struct terminalSelectJob {
  uint16_t cols = 0, rows = 0;
  bool visible = false;
  std::optional<bool> lockTTYSize;
  TerminalLayoutIntent layout = 0;
};
struct terminalHistorySnapshotJob {
  std::string requestID;
};
struct terminalHostAppearanceJob {};
struct terminalSizeReportJob {
  uint64_t seq = 0;
  bool always = false;
};
struct terminalFocusJob {
  uint16_t cols = 0, rows = 0;
  std::optional<bool> lockTTYSize;
  bool enterTab = false;  // re-apply the size: the focus enters another tab
};

using terminalJobOp =
    std::variant<terminalInputJob, terminalQueryReplyJob, terminalSetBackgroundJob, terminalResizeJob,
                 terminalVisibilityJob, terminalResolveJob, terminalValidateJob, terminalFollowJob,
                 terminalLayoutClaimJob, terminalRepaintJob, terminalSelectJob, terminalHistorySnapshotJob,
                 terminalHostAppearanceJob, terminalSizeReportJob, terminalFocusJob>;
std::string_view jobName(const terminalJobOp& op);

struct terminalJob {
  base::Context ctx;
  uint64_t generation = 0;
  TerminalTargetV3 target;
  std::shared_ptr<terminalSwitchInputGate> gate;
  terminalJobOp op;
};

// The worker's answer to one job; which fields are filled depends on the kind.
struct terminalResult {
  terminalJob job;
  TerminalScreen screen;
  base::Error err;
  TerminalTargetV3 resolved;
  bool continuous = false;
  bool focusApplied = false;
  TerminalTargetV3 followed;
  bool followChanged = false;
  TerminalEffectiveSize size;
  base::Error sizeErr;
  std::string history;
};

struct terminalCommandHeader {
  std::string Type;
  std::string TerminalID;
  uint64_t Generation = 0;
};

struct terminalCommand {
  terminalCommandHeader header;
  TerminalCommandData data;
};

struct terminalOwner {
  TerminalTargetV3 target;
  uint64_t generation = 0;
  bool committed = false;
};

struct terminalPendingSwitch {
  terminalSwitchStage stage = terminalSwitchStage::inactive;
  TerminalTargetV3 target;
  TerminalTargetV3 requested;
  bool recovering = false;
  bool returning = false;
  std::string failure;
  std::string phase;
  std::optional<bool> lockTTYSize;
  TerminalLayoutIntent layout = 0;
  std::shared_ptr<terminalSwitchInputGate> gate;
  std::vector<terminalJob> buffered;
  int64_t bufferedBytes = 0;
};

// One entry of the channel's outbound queue or overflow list.
struct terminalOutbound {
  std::function<void()> release;
  outboundFrame frame;
  base::Context ctx;
  std::string coalesce;
};

// The screen being delivered.
struct terminalScreenSend {
  TerminalScreen screen;
  size_t offset = 0;
  bool emptySent = false;
};

struct terminalRepaintState {
  bool pending = false;
  std::optional<base::Timer> timer;
  base::Time lastPresented;
};

// Live output being collected for one TerminalOutput.
struct terminalOutputBatch {
  std::string data;
  uint64_t generation = 0;
  base::Context fence;
  std::optional<base::Timer> timer;  // the batching window, armed by the first byte
  bool due = false;                  // the window ended while the path was congested
};

// One chunk of live output not yet moved into batches; `offset` bytes of
// `data` are already taken.
struct terminalLiveBacklog {
  std::string data;
  size_t offset = 0;
  uint64_t generation = 0;
  base::Context fence;
  bool empty() const { return offset >= data.size(); }
};

// Input typed while an earlier write is in flight, sent as one input.
struct terminalInputBatch {
  std::string kind;
  uint64_t generation = 0;
  TerminalTargetV3 target;
  std::shared_ptr<terminalSwitchInputGate> gate;
  std::string data;
  TerminalInputDataV3 wire() const;
};

// What the phone was last told of the terminal's effective size.
struct terminalResizeAckState {
  uint64_t maxSeq = 0;  // the highest resize sequence admitted
  TerminalEffectiveSize reported;
  bool reportedSet = false;
  std::optional<base::Context> watch;  // scope of the change watch in flight
  bool watchDirty = false;             // a change was signalled while it ran
};

// Stream bookkeeping of a channel: the operation in progress or last begun
// ("open", "switch", "recover") and the reattaches of its live stream.
struct terminalStreamState {
  static constexpr int kReattachLimit = 3;
  static constexpr base::Duration kReattachWindow = 60 * base::Second;

  std::deque<base::Time> reattaches;  // admitted within the window, oldest first
  std::string operation;
  base::Time started;  // zero before the first operation

  // Admits one more reattach at `now` unless the window already holds the
  // limit; entries that aged out are forgotten either way.
  bool admitReattach(base::Time now);
  // Time since the operation began, to the nearest millisecond; zero before
  // the first operation.
  base::Duration elapsed(base::Time now) const;
};

// A replaceable child scope of the channel.
struct scope {
  base::Context ctx;
  base::CancelFunc cancel;
  void replace(const base::Context& parent);
  void end();
  // The scope's context, or `fallback` when there is none.
  const base::Context& orElse(const base::Context& fallback) const { return cancel ? ctx : fallback; }
};

// Input helpers of the worker.
// The pieces an input is written in: byte-stream payloads of at most 32 KiB,
// text never cut inside a UTF-8 character.
std::vector<TerminalInputDataV3> terminalInputChunks(const TerminalInputDataV3& input);
// Whether the input makes the client the layout owner: everything but bytes
// that only answer the terminal's queries or report focus.
bool terminalInputClaimsLayout(const TerminalInputDataV3& input);
// Claims the layout where the lease can; a failure is only logged.
void claimTerminalLayout(const std::string& terminalID, const std::shared_ptr<TerminalLease>& lease,
                         const base::Context& ctx, const TerminalTargetV3& target);
// Lower-case enumeration names without their prefix ("not_ready").
std::string terminalSubmissionReasonName(int reason);
std::string terminalSubmissionOutcomeName(int outcome);
// The history snapshot failure reason an error gives.
int terminalHistorySnapshotFailure(const base::Error& err);
// Hands the scope's host appearance to a lease that takes it.
base::Error updateHostAppearance(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx);

// Size reports and continuous switches, worker side.
// Whether the lease can move to the target without a new screen; never fails.
bool probeContinuousSwitch(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx,
                           const TerminalTargetV3& target);
// Fills `r` (err, focusApplied); gives the size lock the job used.
bool execFocusJob(const std::string& terminalID, const std::shared_ptr<TerminalLease>& lease,
                  const base::Context& ctx, const terminalJob& job, bool lockDefault, terminalResult& r);
// Fills `r` (followed, followChanged, err).
void execFollowJob(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx, const terminalJob& job,
                   terminalResult& r);

class terminalChannel {
 public:
  static constexpr int kCommandQueue = 32;
  static constexpr int kJobQueue = 32;
  static constexpr int kOutboundQueue = 128;
  static constexpr size_t kCongestionMark = 96;
  static constexpr size_t kOverflowLimit = 96;
  static constexpr size_t kScreenChunkBytes = 65536;
  static constexpr size_t kMaxScreenBytes = 4194304;
  static constexpr size_t kBatchBytes = 65536;
  static constexpr base::Duration kBatchWindow = 10 * base::Millisecond;
  static constexpr size_t kInputBatchBytes = 65536;
  static constexpr size_t kFastRepaintCapBytes = 262144;
  static constexpr size_t kHistoryChunkBytes = 65536;
  static constexpr size_t kHistorySnapshotBytes = 524288;
  static constexpr base::Duration kFollowRetryDelay = 100 * base::Millisecond;
  static constexpr int kFollowRetryLimit = 3;

  terminalChannel(MultiplexConnection* mc, std::string id);
  ~terminalChannel();

  // The three tasks.
  void run();
  void runBackend();
  void runOutbound();

  // Capabilities, set by the dispatcher before the tasks start.
  bool targetCapsEnabled = false, switchEnabled = false, inputBytesEnabled = false, resizeLockEnabled = false,
       backgroundEnabled = false, copyModeEnabled = false, historySnapshotEnabled = false,
       hostColorRepliesEnabled = false, continuousSwitchEnabled = false, focusFollowEnabled = false,
       streamAttachEnabled = false, textSubmissionEnabled = false, textSubmissionAckEnabled = false,
       resizeAckEnabled = false;

  MultiplexConnection* mc;
  std::string id;
  base::Context ctx;
  base::CancelFunc cancel;

  base::Chan<terminalCommand> commands;
  base::Chan<terminalJob> jobs;
  base::Chan<terminalResult> results;
  base::Chan<terminalOutbound> outbound;
  base::Chan<int> outboundSpace;

  // Written by the loop, read by the worker.
  std::atomic<std::shared_ptr<const TerminalHostAppearanceDataV3>> hostAppearance;
  std::string serverID;  // set before any job that reads it is queued
  base::Duration timeout = 10 * base::Second;
  base::Duration presentationTimeout = 15 * base::Second;
  base::Duration repaintInterval = 500 * base::Millisecond;
  size_t switchJobLimit = 4096;
  int64_t switchByteLimit = 4194304;

  // Everything below belongs to the command loop.
  uint64_t generation = 0;
  terminalOwner owner;
  terminalPendingSwitch pending;
  uint16_t cols = 0, rows = 0;
  bool visible = true;
  uint64_t seq = 0;
  uint64_t finalSeq = 0;
  bool unackedRepaint = false;
  int inputOutstanding = 0;
  std::optional<terminalInputBatch> inputPending;
  // How often the loop woke for a session or application state change.
  std::atomic<uint64_t> stateWakeups{0};

 private:
  friend class channelTestPeer;
  friend class streamTestPeer;
  friend class switchTestPeer;

  // Loop sources and their handlers.
  void command(terminalCommand cmd);
  void result(terminalResult r);
  void onLive(std::optional<TerminalOutput> out);
  void onDeadline();

  void beginOpen(uint64_t gen, const TerminalOpenDataV3& open, TerminalLayoutIntent intent);
  void begin(uint64_t gen, const TerminalTargetV3& target);
  void presented(uint64_t gen, const TerminalScreenPresentedDataV3& p);
  void resizeOrVisibility(uint64_t gen, const TerminalResizeDataV3* resize, const TerminalVisibilityDataV3* vis);
  void restartPendingScreen();

  // Input (loop side).
  void routeInput(uint64_t gen, const TerminalInputDataV3& input);
  void appendInput(terminalJob job);
  void flushInput();
  void settleInput(const terminalResult& r);
  base::Error settleSubmission(uint64_t current, const terminalResult& r);
  void refuseSubmission(uint64_t gen, int reason, const TerminalInputDataV3& input);
  // Logs and sends a rejection; `reasonText` is the backend's or wire reason.
  void rejectSubmission(uint64_t gen, int reason, const std::string& reasonText, const TerminalInputDataV3& input);
  void refuseSubmissionJobs(const std::vector<terminalJob>& jobs);
  void answerSubmission(uint64_t gen, int outcome, const TerminalInputDataV3& input);
  void enqueueInput(terminalJob job);

  // Stream attach bookkeeping and query replies (stream_replies.cc).
  void beginOperation(std::string_view op);
  void noteStreamReattach();
  void noteStreamReady();
  void noteStreamTimeout();
  void noteStreamBlocked(std::string_view code);
  // Sends the query replies in `input` to the attached stream during a
  // switch; false when nothing of the input remains.
  bool routeStreamQueryReplies(TerminalInputDataV3& input);

  // History snapshots.
  void requestHistorySnapshot(uint64_t gen, const std::string& requestID);
  void answerHistorySnapshot(const terminalResult& r);
  void failHistorySnapshot(uint64_t gen, const std::string& requestID, int reason);

  void resultScreen(const terminalResult& r);
  void resultResolve(const terminalResult& r);
  void resultValidate(const terminalResult& r);
  void recoverAfterError(const base::Error& err);
  void recoverWith(std::string_view code, bool repaint);
  void blockWith(std::string_view code, const std::vector<transport::SessionBackendFailureDTO>& failures);
  void failContinuous(std::string_view code, const std::vector<transport::SessionBackendFailureDTO>& failures);
  void endSession();
  void clearStream();
  void setDeadline(base::Duration d);
  void stopDeadline();
  bool ownerGenerationRule(uint64_t gen) const;

  void enqueue(terminalJob job);
  void enqueueSelect(std::optional<bool> lock, const TerminalTargetV3& target);
  void bufferSwitchJob(terminalJob job);
  void dropSwitchInput();

  // Screens and repaints.
  void startScreen(TerminalScreen screen);
  void pumpScreen();
  void markRepaint();
  void maybeStartRepaint();
  void resetRepaint();

  // Server messages.
  base::Result<std::string> encodeTerminalServerMessage(uint64_t gen, wire::TerminalServerMessage msg);
  void sendKeyed(const base::Context& scope, uint64_t gen, wire::TerminalServerMessage msg, std::string key,
                 std::function<void(bool)> settle = nullptr);
  void send(wire::TerminalServerMessage msg);
  void sendSwitchFailed(const std::optional<TerminalTargetV3>& failed, std::string_view code, bool recovered,
                        const std::optional<TerminalTargetV3>& active, bool inputEnabled,
                        const std::vector<transport::SessionBackendFailureDTO>& failures);
  void sendUnsupported(uint64_t gen, const TerminalTargetV3& target);
  void sendSwitchComplete();
  bool outputFrame(const base::Context& scope, uint64_t gen, std::string bytes);
  bool byteFrame(std::string bytes);
  uint64_t outputGeneration() const;
  std::vector<std::string> acceptedCaps(const TerminalTargetV3& target) const;
  void failConnection();

  // Output path.
  bool congested() const;
  void queueOwnedOutput(const base::Context& scope, terminalOutbound entry);
  void enqueueOutbound(terminalOutbound entry);
  void stageOverflow(terminalOutbound entry);
  void resumeOutbound();
  void abandonOutbound(terminalOutbound& entry);
  void discardOutbound();
  void acceptLive(std::string data);
  void feedLive();
  std::pair<size_t, bool> bufferOutput(std::string_view bytes, uint64_t gen, const base::Context& fence);
  void batchWindowExpired();
  bool flushOutput();
  bool flushBatch();
  void discardOutput();
  void discardLive();
  void sendOutput(terminalOutbound entry);

  // Session and topology state (state.cc).
  void startState(const TerminalScreen& screen);
  void startCatalog();
  void stopState();
  bool stateDrainable() const;
  terminalStateWakes stateSignals() const;
  void reloadAppState();
  void reloadSessionState();
  void drainState();
  // The loop's handling of state wake-up `which` (kStateWake...).
  void stateWake(int which);

  // Size reports and resize acknowledgement.
  bool admitResizeSeq(uint64_t seq);
  void enqueueSizeReport(uint64_t seq, bool always);
  void reportSizeAfterSettle();
  void watchSizeChange();
  void armSizePoll();
  void stopSizePoll();
  void sizePollElapsed();
  void resultSizeReport(const terminalResult& r);
  void resultResizeAck(const terminalResult& r);
  void sendTerminalSize(uint64_t seq, const TerminalEffectiveSize& size);
  bool resizeAckActive(const TerminalTargetV3& target) const;

  // Continuous switch, focus and follow.
  void enterContinuousSwitch();
  void releasePendingSwitchJobs();
  void resultFocus(const terminalResult& r);
  void enqueueFollow();
  void handleFollowResult(const terminalResult& r);
  void commitFollowedTarget(const TerminalTargetV3& target);
  void stopFollowRetry();
  // Forgets follow requests and failures: a new open, switch or stream.
  void resetFollow();
  // The owner's session changed: the backend's focus or size may have too.
  void followSessionChange();

  // Worker.
  terminalResult execute(const std::shared_ptr<TerminalLease>& lease, terminalJob& job, const base::Context& jctx,
                         bool* lockDefault, std::string* background);

  const base::Clock& clock_;
  scope work_, fence_, events_, liveFence_;
  std::optional<base::Timer> deadline_;
  base::Chan<TerminalOutput> live_ = nullptr;
  bool liveRepaint_ = false;
  bool liveStream_ = false;
  std::optional<terminalScreenSend> screenSend_;
  base::Chan<bool> screenEndWritten_ = nullptr;
  terminalRepaintState repaint_;
  terminalStreamState stream_;
  std::deque<terminalOutbound> overflow_;
  terminalOutputBatch pendingOutput_;
  terminalLiveBacklog liveBacklog_;
  std::unique_ptr<terminalStateSubscription> state_;

  terminalResizeAckState resizeAck_;
  std::optional<base::Timer> sizePoll_;
  bool followJobPending_ = false;
  bool followDirty_ = false;
  std::optional<base::Timer> followRetry_;
  int followRetryCount_ = 0;
};

}  // namespace corvanta::wsapi::detail
