// Routing of terminal client messages to the channel named by their terminal
// id: channels are made by a first open, refused messages end the
// connection, and a full command queue holds the reader back.
#include <algorithm>
#include <utility>

#include "base/sync/select.h"
#include "server/internal/applog/applog.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wirepb/values.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {
namespace {

constexpr std::string_view kInvalidTerminalFrame = "invalid terminal frame";

bool has(const std::vector<std::string>& caps, std::string_view name) {
  return std::find(caps.begin(), caps.end(), name) != caps.end();
}

template <class Iface>
bool backendAnswers(const TerminalBackend* backend, bool (Iface::*q)() const) {
  auto* i = dynamic_cast<const Iface*>(backend);
  return i && (i->*q)();
}

void setCapabilityFlags(terminalChannel& ch, const std::vector<std::string>& caps, const TerminalBackend* backend) {
  ch.targetCapsEnabled = has(caps, wirepb::kCapTargetCapabilitiesV1);
  ch.switchEnabled = has(caps, wirepb::kCapTargetSwitchV1);
  ch.inputBytesEnabled = has(caps, wirepb::kCapInputBytesV1);
  ch.resizeLockEnabled = has(caps, wirepb::kCapResizeLockV1);
  ch.backgroundEnabled =
      has(caps, wirepb::kCapBgSyncV1) && backendAnswers(backend, &TerminalBackgroundBackend::SupportsTerminalBackground);
  ch.copyModeEnabled = has(caps, wirepb::kCapCopyModeV1);
  ch.textSubmissionEnabled = has(caps, wirepb::kCapTextSubmissionV1);
  ch.textSubmissionAckEnabled = ch.textSubmissionEnabled && has(caps, wirepb::kCapTextSubmissionAckV1);
  ch.resizeAckEnabled = has(caps, wirepb::kCapResizeAckV1);
  ch.continuousSwitchEnabled = has(caps, wirepb::kCapContinuousSwitchV1);
  ch.focusFollowEnabled =
      has(caps, wirepb::kCapFocusFollowV1) && backendAnswers(backend, &TerminalFollowBackend::SupportsTerminalFollow);
  ch.streamAttachEnabled = has(caps, wirepb::kCapStreamAttachV1) &&
                           backendAnswers(backend, &TerminalStreamBackend::SupportsTerminalStreamAttach);
  ch.historySnapshotEnabled =
      has(caps, wirepb::kCapHistorySnapshotV1) &&
      backendAnswers(backend, &TerminalHistorySnapshotBackend::SupportsTerminalHistorySnapshot);
  ch.hostColorRepliesEnabled =
      has(caps, wirepb::kCapHostColorRepliesV1) &&
      backendAnswers(backend, &TerminalHostColorRepliesBackend::SupportsTerminalHostColorReplies);
}

// Whether the message needs a capability the channel did not accept.
bool needsMissingCapability(const terminalChannel& ch, const TerminalCommandData& data) {
  if (const auto* in = std::get_if<TerminalInputDataV3>(&data)) {
    return (in->Kind == "bytes" && !ch.inputBytesEnabled) || (in->Kind == "copy_mode" && !ch.copyModeEnabled) ||
           (in->Kind == "submission" && !ch.textSubmissionEnabled);
  }
  if (const auto* r = std::get_if<TerminalResizeDataV3>(&data)) return r->LockTTYSize && !ch.resizeLockEnabled;
  if (std::holds_alternative<TerminalSetBgDataV3>(data)) return !ch.backgroundEnabled;
  if (std::holds_alternative<TerminalHistorySnapshotDataV3>(data)) return !ch.historySnapshotEnabled;
  return false;
}

}  // namespace

void MultiplexConnection::sendUnsupportedAnswer(const std::string& terminalID, uint64_t generation,
                                              const std::optional<TerminalTargetV3>& target) {
  wire::ServerFrame frame;
  auto* t = frame.mutable_terminal();
  t->set_terminal_id(terminalID);
  t->set_generation(generation);
  auto* f = t->mutable_switch_failed();
  if (target) *f->mutable_failed_target() = terminalTargetToWire(*target);
  f->set_code(static_cast<wire::TerminalSwitchFailureCode>(failureCodeValue(kCodeTerminalSwitchUnsupported)));
  f->set_recovered(false);
  f->set_input_enabled(false);
  (void)writer_->trySendServerFrame(frame);
}

void MultiplexConnection::handleTerminalMessage(const wire::TerminalClientMessage& msg) {
  decodedTerminalMessage m = decodeTerminalClientMessage(msg);
  if (m.err) {
    protocolError(std::string(kInvalidTerminalFrame));
    return;
  }
  if (std::holds_alternative<std::monostate>(m.data)) return;

  auto& reg = terminals_;
  auto it = reg.channels.find(m.terminalID);
  std::shared_ptr<terminalChannel> ch = it == reg.channels.end() ? nullptr : it->second;

  if (const auto* open = std::get_if<TerminalOpenDataV3>(&m.data)) {
    if (ch || m.generation != 1) {
      protocolError(std::string(kInvalidTerminalFrame));
      return;
    }
    if (!deps_.TerminalBackend) {
      sendUnsupportedAnswer(m.terminalID, 1, open->Target);
      return;
    }
    if (reg.channels.size() >= kMaxTerminalChannels) {
      protocolError(std::string(kInvalidTerminalFrame));
      return;
    }
    ch = std::make_shared<terminalChannel>(this, m.terminalID);
    setCapabilityFlags(*ch, open->Caps, deps_.TerminalBackend.get());
    {
      std::unique_lock lock(reg.mu);
      reg.channels.emplace(m.terminalID, ch);
    }
    runtime_->StartTask("ws-term-loop", [ch] { ch->run(); });
    runtime_->StartTask("ws-term-worker", [ch] { ch->runBackend(); });
    runtime_->StartTask("ws-term-pump", [ch] { ch->runOutbound(); });
  }

  if (!ch) {
    if (const auto* sw = std::get_if<TerminalSwitchTargetDataV3>(&m.data)) {
      sendUnsupportedAnswer(m.terminalID, m.generation, sw->Target);
    } else {
      protocolError(std::string(kInvalidTerminalFrame));
    }
    return;
  }

  if (needsMissingCapability(*ch, m.data)) {
    protocolError(std::string(kInvalidTerminalFrame));
    return;
  }
  terminalCommand cmd{{m.kind, m.terminalID, m.generation}, std::move(m.data)};
  if (ch->commands.TrySend(cmd) || ch->ctx.Err()) return;
  commandQueueBackpressure.fetch_add(1);
  applog::Warn("WS", "terminal %s queue full; applying backpressure sid=%s kind=%s pending=%d", "command",
               m.terminalID, cmd.header.Type, ch->commands.Len());
  (void)ch->commands.Send(std::move(cmd), ch->ctx);
}

}  // namespace corvanta::wsapi::detail
