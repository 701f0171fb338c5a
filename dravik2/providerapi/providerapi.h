// The contract every agent integration of the bridge fulfils: the records
// that describe what a provider can do, the one-method interfaces it may
// implement, what the host offers it, and the errors a delivery ends with.
// The shared helpers of every registration are in interaction.h, delivery.h
// and availability.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace dravik2::providerapi {

// Value sets. Each is plain text so that a value the bridge does not know
// (a question's answer mode read as "unknown") is carried unchanged; "" is
// "not set".
using ActionKind = std::string;
inline constexpr std::string_view kActionPromptInput = "prompt_input";
inline constexpr std::string_view kActionModelSelect = "model_select";
inline constexpr std::string_view kActionEffortSelect = "effort_select";
inline constexpr std::string_view kActionQuestionAnswer = "question_answer";
inline constexpr std::string_view kActionApprovalReply = "approval_reply";
inline constexpr std::string_view kActionInterrupt = "interrupt";
inline constexpr std::string_view kActionTerminate = "terminate";
inline constexpr std::string_view kActionQuestionCancel = "question_cancel";

using InteractionKind = std::string;
inline constexpr std::string_view kInteractionQuestion = "question";
inline constexpr std::string_view kInteractionPermission = "permission";
inline constexpr std::string_view kInteractionElicitation = "elicitation";

using NativeChannelKind = std::string;
inline constexpr std::string_view kChannelPrompt = "prompt";
inline constexpr std::string_view kChannelApproval = "approval";
inline constexpr std::string_view kChannelQuestion = "question";
inline constexpr std::string_view kChannelInterrupt = "interrupt";
inline constexpr std::string_view kChannelDialog = "dialog";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelSession = "session";

using DecisionRoute = std::string;
inline constexpr std::string_view kDecisionRouteNative = "native";
inline constexpr std::string_view kDecisionRouteNativeFirst = "native_first";
inline constexpr std::string_view kDecisionRouteTerminal = "terminal";

using WaitMode = std::string;
inline constexpr std::string_view kWaitBlocking = "blocking";

using DeliveryOutcome = std::string;
inline constexpr std::string_view kOutcomeDelivered = "delivered";
inline constexpr std::string_view kOutcomeIndeterminate = "indeterminate";
inline constexpr std::string_view kOutcomeNoWaiter = "no_waiter";

// Decision kinds of permission options.
inline constexpr std::string_view kDecisionAllowOnce = "allow_once";
inline constexpr std::string_view kDecisionAllowSession = "allow_session";
inline constexpr std::string_view kDecisionAllowPersistent = "allow_persistent";
inline constexpr std::string_view kDecisionReject = "reject";
inline constexpr std::string_view kDecisionCancel = "cancel";

using ApprovalChoice = std::string;
inline constexpr std::string_view kChoiceAllowOnce = "allow_once";
inline constexpr std::string_view kChoiceGrant = "grant";
inline constexpr std::string_view kChoiceReject = "reject";
inline constexpr std::string_view kChoiceCancel = "cancel";

using AnswerMode = std::string;
inline constexpr std::string_view kAnswerSingle = "single";
inline constexpr std::string_view kAnswerMultiple = "multiple";

using ToolCategory = std::string;
inline constexpr std::string_view kToolRead = "read";
inline constexpr std::string_view kToolSearch = "search";
inline constexpr std::string_view kToolEdit = "edit";
inline constexpr std::string_view kToolCommand = "command";
inline constexpr std::string_view kToolTodo = "todo";
inline constexpr std::string_view kToolSubagent = "subagent";
inline constexpr std::string_view kToolQuestion = "question";

using EditForm = std::string;
inline constexpr std::string_view kEditStrings = "strings";
inline constexpr std::string_view kEditEdits = "edits";
inline constexpr std::string_view kEditWrite = "write";
inline constexpr std::string_view kEditPatch = "patch";
inline constexpr std::string_view kEditCodexChanges = "codex_changes";

using SessionBinding = std::string;
inline constexpr std::string_view kBindingPane = "pane";
inline constexpr std::string_view kBindingNative = "native";

// Routes a delivery names.
inline constexpr std::string_view kRouteTerminal = "terminal";
inline constexpr std::string_view kRouteAppServer = "app_server";
inline constexpr std::string_view kRouteService = "service";
inline constexpr std::string_view kRouteLeader = "leader";
inline constexpr std::string_view kRouteDialog = "dialog";
inline constexpr std::string_view kRouteCommand = "command";
inline constexpr std::string_view kRouteApproval = "approval";
inline constexpr std::string_view kRoutePlan = "plan";

// Agent-control reason codes that providers report.
inline constexpr std::string_view kReasonInvalidRequest = "invalid_request";
inline constexpr std::string_view kReasonUnavailable = "unavailable";
inline constexpr std::string_view kReasonActionDisabled = "action_disabled";
inline constexpr std::string_view kReasonStaleInteractionRevision = "stale_interaction_revision";
inline constexpr std::string_view kReasonStaleStateVersion = "stale_state_version";
inline constexpr std::string_view kReasonUnsupportedManualLaunch = "unsupported_manual_launch";

// ---- Errors ----

inline const base::Error& ErrSessionAwaitsUser = base::Sentinel("providerapi: session awaits the user");
inline const base::Error& ErrNativeChannelRefused = base::Sentinel("providerapi: native channel refused the send");
inline const base::Error& ErrSessionNotBound = base::Sentinel("providerapi: session is not bound");
inline const base::Error& ErrHostTerminalUnavailable = base::Sentinel("providerapi: host terminal unavailable");
inline const base::Error& ErrScreenDoesNotShowDialog = base::Sentinel("providerapi: screen does not show the dialog");
inline const base::Error& ErrInvalidTerminalOperation = base::Sentinel("providerapi: invalid terminal operation");
inline const base::Error& ErrNoLiveWait = base::Sentinel("providerapi: no live wait took the action");

// A provider's refusal of an action, with an agent-control reason code.
class Rejection : public base::ErrorNode {
 public:
  Rejection(std::string reason, std::string detail) : Reason(std::move(reason)), Detail(std::move(detail)) {}
  std::string Message() const override;

  std::string Reason{};
  std::string Detail{};
};

namespace detail {

// Keystrokes may have reached the agent before `cause` stopped the write.
class indeterminateWriteError : public base::ErrorNode {
 public:
  explicit indeterminateWriteError(base::Error c) : cause(std::move(c)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {cause}; }

  base::Error cause{};
};

}  // namespace detail

// ---- Availability records ----

struct Availability {
  bool Available = false;
  std::string ReasonCode{};
  std::string DetailCode{};
  bool TerminalOnly = false;

  bool operator==(const Availability&) const = default;
};

struct AvailabilityProfile {
  std::map<ActionKind, Availability, std::less<>> Actions{};
  std::map<InteractionKind, Availability, std::less<>> Interactions{};

  // Copies "question_answer" to "question" and "approval_reply" to
  // "permission"; "elicitation" keeps what it had.
  void AnswersAsInteractions();
};

// ---- Pending interactions ----

struct PendingOption {
  std::string Ref{};
  int Ordinal = 0;
  std::string ProviderValue{};
  std::string DecisionKind{};

  bool operator==(const PendingOption&) const = default;
};

struct PendingQuestion {
  std::string Ref{};
  std::string Prompt{};
  providerapi::AnswerMode AnswerMode{};
  std::vector<PendingOption> Options{};
  bool CustomAnswer = false;

  bool operator==(const PendingQuestion&) const = default;
};

struct PendingPlan {
  std::string Digest{};
  bool Truncated = false;
  bool FeedbackRequired = false;
  bool FeedbackUnsupported = false;

  bool operator==(const PendingPlan&) const = default;
};

struct PendingInteraction {
  std::string ID{};
  std::string Provider{};
  InteractionKind Kind{};
  std::vector<PendingQuestion> Questions{};
  bool CustomAnswer = false;
  bool MultiQuestion = false;
  bool MultiSelect = false;
  std::optional<PendingPlan> Plan{};
  std::vector<std::string> ScreenAnchors{};
  bool NativeChannel = false;

  bool operator==(const PendingInteraction&) const = default;
};

struct QuestionAnswer {
  std::string QuestionRef{};
  std::vector<std::string> OptionRefs{};
  std::string CustomAnswer{};

  bool operator==(const QuestionAnswer&) const = default;
};

struct PlanDecision {
  bool Approve = false;
  std::string Digest{};
  std::string Feedback{};

  bool operator==(const PlanDecision&) const = default;
};

struct SessionEvidence {
  bool Found = false;
  bool StateFresh = false;
  bool Working = false;
  bool NeedsUser = false;
  bool CoverageComplete = false;
  std::string CoverageDetail{};
  std::vector<PendingInteraction> Interactions{};
};

struct ChannelState {
  bool Open = false;
  std::string DetailCode{};
  bool TurnActive = false;
  std::vector<std::string> Answerable{};  // sorted interaction ids
};

using ChannelMap = std::map<NativeChannelKind, ChannelState, std::less<>>;

struct HostDelivery {
  bool TerminateRecorded = false;
  bool NativeCommand = false;
  bool NativePrompt = false;
  bool NativeInterrupt = false;
  bool NativeTerminate = false;
};

struct AvailabilityRequest {
  SessionBinding Binding{};
  bool EvidenceClosed = false;
  SessionEvidence Evidence{};
  ChannelMap Channels{};
  HostDelivery Host{};
};

// ---- Terminal records ----

// Reads the visible screen: the keys it located there and whether the screen
// shows what the step expects. Same shape as agent control's screen check.
using ScreenMatcher = std::function<std::pair<std::vector<std::string>, bool>(std::string_view screen)>;

// Exactly one of Literal, Raw, Key, ResetSelection and Screen is set.
struct TerminalOperation {
  std::string Literal{};
  std::string Raw{};
  std::string Key{};
  bool ResetSelection = false;
  ScreenMatcher Screen{};
  base::Duration ScreenWait{};
  base::Duration Pause{};
};

struct TerminalWrite {
  std::string SessionRef{};
  uint64_t BindingGeneration = 0;
  std::vector<TerminalOperation> Operations{};
};

struct HostSessionState {
  bool Bound = false;
  uint64_t BindingGeneration = 0;
  std::string BindingReason{};
};

struct ProcessCandidate {
  std::string ExecutablePath{};
  std::string ExecutableName{};
  std::string Name{};
  std::vector<std::string> Args{};
};

// ---- Delivery records ----

struct DeliveryRequest {
  std::string SessionRef{};
  ActionKind Action{};
  std::string ActionID{};
  std::string ActionKey{};
  SessionBinding Binding{};
  uint64_t BindingGeneration = 0;
  int64_t ProcessID = 0;
  bool DryRun = false;
  std::string Route{};
  SessionEvidence Evidence{};
  ChannelMap Channels{};
  HostDelivery Host{};
  std::string InteractionID{};
  std::string PromptText{};
  std::vector<TerminalOperation> PromptOperations{};
  std::string Model{};
  std::string Effort{};
  std::string CurrentModel{};
  // How to type a command such as a slash command; empty: not possible.
  std::function<std::vector<TerminalOperation>(std::string_view command)> EncodeCommand{};
  std::vector<QuestionAnswer> Answers{};
  std::string RequestRef{};
  std::string DecisionRef{};
  std::string PlanDigest{};
  std::string Feedback{};
};

struct DeliveryResult {
  DeliveryOutcome Outcome{};
  std::string Route{};
  bool TerminateNeedsRecord = false;

  bool operator==(const DeliveryResult&) const = default;
};

// What one native send ended with.
struct SendResult {
  DeliveryOutcome Outcome{};
  base::Error Err{};
};

// The one native send that SendFenced runs under the host's fence.
using NativeSend = std::function<SendResult(const base::Context& ctx)>;

// What Observe answers; the registrations that implement it say what the
// flags mean.
struct Observation {
  bool Observed = false;
  bool Supported = false;
  base::Error Err{};
};

// ---- Host ----

// What the host process offers to providers.
class HostServices {
 public:
  virtual ~HostServices() = default;
  // Runs `send` while the host holds the session's binding of `generation`;
  // an error instead when the session is not bound so.
  virtual base::Error Fence(const base::Context& ctx, std::string_view session_ref, uint64_t generation,
                            const std::function<void()>& send) = 0;
  // The host's binding state of a session. No provider calls it.
  virtual base::Result<HostSessionState> SessionState(const base::Context& ctx, std::string_view session_ref) = 0;
  // Writes the operations into the pane the session is bound to.
  virtual base::Error WriteTerminal(const base::Context& ctx, const TerminalWrite& write) = 0;
};

// The host used when the server offers none: Fence and WriteTerminal fail
// with ErrHostTerminalUnavailable.
std::shared_ptr<HostServices> UnavailableProviderHost();

// Base of every per-agent native channel object. A registration reads its
// own channel interface from it with a dynamic cast; anything else reads as
// no native channel.
class NativeHandle {
 public:
  virtual ~NativeHandle() = default;
};

struct RuntimeContext {
  std::shared_ptr<HostServices> Host{};   // null: none
  std::shared_ptr<NativeHandle> Native{};  // null: no native channel

  // The native channel object as the interface `T`, or null.
  template <class T>
  T* NativeAs() const {
    return dynamic_cast<T*>(Native.get());
  }
};

// ---- Declarations ----

struct ActionDeclaration {
  std::vector<ActionKind> Actions{};
  std::vector<InteractionKind> Interactions{};
  std::vector<NativeChannelKind> NativeChannels{};
  std::vector<std::string> DetailCodes{};
  bool NativeSessions = false;
  std::vector<ActionKind> NativeSessionActions{};
  bool PendingDecidesNeedsUser = false;
  bool ChannelsProveSetup = false;

  bool operator==(const ActionDeclaration&) const = default;
};

struct ControlDeclaration {
  DecisionRoute ApprovalRoute{};
  DecisionRoute PlanRoute{};
  WaitMode ApprovalWait{};
  WaitMode DialogWait{};
  WaitMode CommandWait{};
  bool BracketedPaste = false;
  bool ForceTerminalPaste = false;
  bool ChatLaunchable = false;

  bool operator==(const ControlDeclaration&) const = default;
};

struct HookDeclaration {
  std::string DefaultSourceVersion{};
  bool ExitStatusDecides = false;
  bool DetachedDelivery = false;
  bool TopLevelNeedsHierarchyEvidence = false;
  std::string CompactionToolName{};
  std::string TurnFailedMarker{};
  bool UnmarkedSubagentPermission = false;

  bool operator==(const HookDeclaration&) const = default;
};

// A version bucket and whether the version was recognised.
struct VersionBucket {
  std::string Bucket{};
  bool Found = false;
};

struct IdentityDeclaration {
  bool PaneBinding = false;
  std::function<bool(const ProcessCandidate&)> MatchProcess{};
  std::string SourceVersionPrefix{};
  std::map<std::string, std::string, std::less<>> SourceVersions{};
  std::function<VersionBucket(std::string_view source_version)> MatchSourceVersion{};
  std::function<std::string(std::string_view product_version)> ProductVersionBucket{};
  std::function<bool(const ProcessCandidate&)> SharedService{};
};

struct PendingShape {
  bool PlanApprovals = false;
  bool PlanQuestions = false;
  bool ProviderQuestionID = false;

  bool operator==(const PendingShape&) const = default;
};

struct InteractionDeclaration {
  bool CustomAnswerWithOptions = false;
  bool PlanPromptStaysOpen = false;
  std::function<bool(std::string_view header)> AnswerableWithoutPayload{};
  PendingShape Produces{};
  std::string NativeRuntimeID{};
  std::string TerminalNoticeCallID{};
  bool PendingFromOwnSource = false;
  bool QuestionKeyedByCall = false;
  bool QuestionKeyedByRequest = false;
};

struct ReadDeclaration {
  bool StateVersionLagsStatus = false;
  bool CompletionNeedsTerminalStatus = false;

  bool operator==(const ReadDeclaration&) const = default;
};

struct HookTrust {
  std::string AgentName{};
  std::string Command{};

  bool operator==(const HookTrust&) const = default;
};

struct FullscreenHint {
  std::string Name{};
  std::string Suggestion{};
  std::string FAQAnchor{};

  bool operator==(const FullscreenHint&) const = default;
};

struct SetupDeclaration {
  std::string Executable{};
  std::vector<std::string> ExecutableLocations{};
  std::vector<std::string> ConfigEnvironment{};
  bool RestartAfterHookChange = false;
  bool SharedDaemon = false;
  std::optional<providerapi::HookTrust> HookTrust{};
  std::optional<FullscreenHint> Fullscreen{};

  bool operator==(const SetupDeclaration&) const = default;
};

struct ToolForm {
  ToolCategory Category{};
  EditForm Edit{};

  bool operator==(const ToolForm&) const = default;
};

struct RecordedAnswer {
  std::string ID{};
  std::string Header{};
  std::string Question{};
  std::string Answer{};

  bool operator==(const RecordedAnswer&) const = default;
};

struct RecordedAnswers {
  std::vector<RecordedAnswer> Answers{};
  bool Found = false;
};

// Lower-case tool name to its form. A registration builds its table once and
// shares it read-only.
using ToolTable = std::map<std::string, ToolForm, std::less<>>;

struct ToolDeclaration {
  const ToolTable* Tools = nullptr;  // null: no tools
  std::function<RecordedAnswers(std::string_view result)> Answers{};
};

// ---- Provider interfaces ----

// Every provider names its agent kind. The one-method interfaces below are
// implemented as a registration chooses; callers ask with Implements.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Kind() const = 0;
};

class ActionDeclarer {
 public:
  virtual ~ActionDeclarer() = default;
  virtual providerapi::ActionDeclaration ActionDeclaration() const = 0;
};

class ControlDeclarer {
 public:
  virtual ~ControlDeclarer() = default;
  virtual providerapi::ControlDeclaration ControlDeclaration() const = 0;
};

class HookDeclarer {
 public:
  virtual ~HookDeclarer() = default;
  virtual providerapi::HookDeclaration HookDeclaration() const = 0;
};

class IdentityDeclarer {
 public:
  virtual ~IdentityDeclarer() = default;
  virtual providerapi::IdentityDeclaration IdentityDeclaration() const = 0;
};

class InteractionDeclarer {
 public:
  virtual ~InteractionDeclarer() = default;
  virtual providerapi::InteractionDeclaration InteractionDeclaration() const = 0;
};

class ReadDeclarer {
 public:
  virtual ~ReadDeclarer() = default;
  virtual providerapi::ReadDeclaration ReadDeclaration() const = 0;
};

class SetupDeclarer {
 public:
  virtual ~SetupDeclarer() = default;
  virtual providerapi::SetupDeclaration SetupDeclaration() const = 0;
};

class ToolPresenter {
 public:
  virtual ~ToolPresenter() = default;
  virtual providerapi::ToolDeclaration ToolDeclaration() const = 0;
};

class AvailabilityJudge {
 public:
  virtual ~AvailabilityJudge() = default;
  virtual AvailabilityProfile Availability(const AvailabilityRequest& req) const = 0;
};

class ActionDeliverer {
 public:
  virtual ~ActionDeliverer() = default;
  virtual base::Result<DeliveryResult> Deliver(const base::Context& ctx, const RuntimeContext& rt,
                                               const DeliveryRequest& req) const = 0;
};

class ActionObserver {
 public:
  virtual ~ActionObserver() = default;
  virtual providerapi::Observation Observe(const base::Context& ctx, const RuntimeContext& rt,
                                           const DeliveryRequest& req) const = 0;
};

// The provider as interface `I`, or null when it does not implement it.
template <class I>
const I* Implements(const Provider* p) {
  return dynamic_cast<const I*>(p);
}

}  // namespace dravik2::providerapi
