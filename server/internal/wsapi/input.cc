// Terminal input: where each input goes, coalescing of typed text, pastes
// and bytes while an earlier write is in flight, cutting into pieces the
// backend accepts, which input claims the layout, and the answers to text
// submissions.
#include <utility>

#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {

using Stage = terminalSwitchStage;

namespace {

bool byteStreamKind(const std::string& kind) { return kind == "text" || kind == "paste" || kind == "bytes"; }

const std::string& payloadOf(const TerminalInputDataV3& in) { return in.Kind == "bytes" ? in.Data : in.Text; }

TerminalInputDataV3 pieceOf(const std::string& kind, std::string data) {
  TerminalInputDataV3 out;
  out.Kind = kind;
  (kind == "bytes" ? out.Data : out.Text) = std::move(data);
  return out;
}

// The backend reasons a client can be told, with their wire values.
std::optional<wire::TerminalSubmissionRejectReason> mappedReason(const std::string& reason) {
  if (reason == "empty") return wire::TERMINAL_SUBMISSION_REJECT_REASON_EMPTY;
  if (reason == "control_character") return wire::TERMINAL_SUBMISSION_REJECT_REASON_CONTROL_CHARACTER;
  if (reason == "too_large") return wire::TERMINAL_SUBMISSION_REJECT_REASON_TOO_LARGE;
  return std::nullopt;
}

std::string enumName(const std::string& full, std::string_view prefix) {
  std::string_view s = full;
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return base::text::ToLower(s);
}

}  // namespace

std::string terminalSubmissionReasonName(int reason) {
  return enumName(wire::TerminalSubmissionRejectReason_Name(static_cast<wire::TerminalSubmissionRejectReason>(reason)),
                  "TERMINAL_SUBMISSION_REJECT_REASON_");
}

std::string terminalSubmissionOutcomeName(int outcome) {
  return enumName(wire::TerminalSubmissionOutcome_Name(static_cast<wire::TerminalSubmissionOutcome>(outcome)),
                  "TERMINAL_SUBMISSION_OUTCOME_");
}

TerminalInputDataV3 terminalInputBatch::wire() const { return pieceOf(kind, data); }

std::vector<TerminalInputDataV3> terminalInputChunks(const TerminalInputDataV3& input) {
  if (!byteStreamKind(input.Kind) || payloadOf(input).size() <= kTerminalInputBytes) return {input};
  const std::string& p = payloadOf(input);
  const bool text = input.Kind != "bytes";
  std::vector<TerminalInputDataV3> out;
  for (size_t start = 0; start < p.size();) {
    size_t end = std::min(p.size(), start + kTerminalInputBytes);
    if (text && end < p.size()) {
      // Never split a UTF-8 character across two writes.
      size_t cut = end;
      while (cut > start && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      if (cut > start) end = cut;
    }
    out.push_back(pieceOf(input.Kind, p.substr(start, end - start)));
    start = end;
  }
  return out;
}

bool terminalInputClaimsLayout(const TerminalInputDataV3& input) {
  if (input.Kind != "bytes") return true;
  // Answers to the terminal's own queries and focus reports are not typing.
  for (const auto& seg : termstream::SplitQueryReplies(input.Data)) {
    if (seg.Reply) continue;
    std::string rest(seg.Data);
    for (std::string_view report : {"\x1b[I", "\x1b[O"}) {
      for (size_t at; (at = rest.find(report)) != std::string::npos;) rest.erase(at, report.size());
    }
    if (!rest.empty()) return true;
  }
  return false;
}

// ---- routing and batching (channel loop) ----

void terminalChannel::routeInput(uint64_t gen, const TerminalInputDataV3& input) {
  if (pending.stage == Stage::steady) {
    if (gen != owner.generation) {
      refuseSubmission(gen, wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY, input);
      return;
    }
    appendInput({ctx, owner.generation, owner.target, nullptr, terminalInputJob{input}});
    return;
  }
  if (gen != generation) {
    refuseSubmission(gen, wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY, input);
    return;
  }
  TerminalInputDataV3 rest = input;
  if (!routeStreamQueryReplies(rest)) return;
  terminalJob job{ctx, generation, pending.target, pending.gate, terminalInputJob{std::move(rest)}};
  if (pending.stage == Stage::focusing) {
    appendInput(std::move(job));
  } else if (continuousSwitchEnabled && pending.stage == Stage::validating && owner.committed && live_) {
    bufferSwitchJob(std::move(job));
  } else {
    refuseSubmission(gen, wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY, input);
  }
}

void terminalChannel::enqueueInput(terminalJob job) {
  ++inputOutstanding;
  enqueue(std::move(job));
}

void terminalChannel::appendInput(terminalJob job) {
  const TerminalInputDataV3& in = std::get<terminalInputJob>(job.op).input;
  if (!byteStreamKind(in.Kind)) {
    flushInput();
    enqueueInput(std::move(job));
    return;
  }
  if (inputPending && (inputPending->kind != in.Kind || inputPending->generation != job.generation ||
                       inputPending->target != job.target || inputPending->gate != job.gate)) {
    flushInput();
  }
  const std::string& payload = payloadOf(in);
  if (inputPending && !inputPending->data.empty() && inputPending->data.size() + payload.size() > kInputBatchBytes) {
    terminalInputBatch same{inputPending->kind, inputPending->generation, inputPending->target, inputPending->gate, {}};
    flushInput();
    inputPending = std::move(same);
  }
  if (!inputPending) inputPending = terminalInputBatch{in.Kind, job.generation, job.target, job.gate, {}};
  inputPending->data += payload;
  if (inputOutstanding == 0 || inputPending->data.size() >= kInputBatchBytes) flushInput();
}

void terminalChannel::flushInput() {
  if (!inputPending || inputPending->data.empty()) {
    inputPending.reset();
    return;
  }
  terminalInputBatch b = std::move(*inputPending);
  inputPending.reset();
  enqueueInput({ctx, b.generation, b.target, b.gate, terminalInputJob{b.wire()}});
}

void terminalChannel::settleInput(const terminalResult& r) {
  if (inputOutstanding > 0) --inputOutstanding;
  const uint64_t current = pending.stage == Stage::steady ? owner.generation : generation;
  base::Error err = r.err;
  const bool live = !r.job.ctx.Err();
  if (live) err = settleSubmission(current, r);
  const bool gateOpen = !r.job.gate || !r.job.gate->dropped;
  if (err && live && gateOpen && r.job.generation == current) {
    // Input the current terminal refused leaves the phone's view wrong.
    applog::Warn("WS", "terminal input failed terminal=%s generation=%d code=%s", id, r.job.generation,
                 terminalErrorCode(err));
    failConnection();
    return;
  }
  if (inputPending && inputOutstanding == 0) flushInput();
}

base::Error terminalChannel::settleSubmission(uint64_t current, const terminalResult& r) {
  const TerminalInputDataV3& in = std::get<terminalInputJob>(r.job.op).input;
  if (in.Kind != "submission") return r.err;
  const uint64_t gen = r.job.generation;
  if (!r.err) {
    answerSubmission(gen, wire::TERMINAL_SUBMISSION_OUTCOME_WRITTEN, in);
    return {};
  }
  if (const auto* rej = base::As<TerminalSubmissionRejectedError>(r.err)) {
    if (auto reason = mappedReason(rej->Reason)) {
      rejectSubmission(gen, *reason, rej->Reason, in);
      return {};
    }
    applog::Warn("WS", "terminal submission refused with unknown reason terminal=%s reason=%q", id, rej->Reason);
  } else if (base::Is(r.err, ErrPendingSwitchInputDiscarded) || base::Is(r.err, ErrTerminalSubmissionNotWritten)) {
    refuseSubmission(gen, wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY, in);
    return {};
  } else if (base::Is(r.err, ErrTerminalSubmissionWriteIndeterminate)) {
    answerSubmission(gen, wire::TERMINAL_SUBMISSION_OUTCOME_INDETERMINATE, in);
    return {};
  }
  if (gen == current && (!r.job.gate || !r.job.gate->dropped)) return r.err;
  answerSubmission(gen, wire::TERMINAL_SUBMISSION_OUTCOME_INDETERMINATE, in);
  return {};
}

void terminalChannel::refuseSubmission(uint64_t gen, int reason, const TerminalInputDataV3& input) {
  if (input.Kind != "submission" || !textSubmissionAckEnabled) return;
  rejectSubmission(gen, reason, terminalSubmissionReasonName(reason), input);
}

void terminalChannel::rejectSubmission(uint64_t gen, int reason, const std::string& reasonText,
                                       const TerminalInputDataV3& input) {
  applog::Info("WS", "terminal submission refused terminal=%s generation=%d submission_id=%q reason=%s text_bytes=%d",
               id, gen, input.SubmissionID, reasonText, input.Text.size());
  wire::TerminalServerMessage msg;
  auto* m = msg.mutable_submission_rejected();
  m->set_submission_id(input.SubmissionID);
  m->set_reason(static_cast<wire::TerminalSubmissionRejectReason>(reason));
  sendKeyed(ctx, gen, std::move(msg), "");
}

void terminalChannel::refuseSubmissionJobs(const std::vector<terminalJob>& held) {
  for (const auto& job : held) {
    if (const auto* in = std::get_if<terminalInputJob>(&job.op)) {
      refuseSubmission(job.generation, wire::TERMINAL_SUBMISSION_REJECT_REASON_NOT_READY, in->input);
    }
  }
}

void terminalChannel::answerSubmission(uint64_t gen, int outcome, const TerminalInputDataV3& input) {
  if (!textSubmissionAckEnabled) return;
  if (outcome != wire::TERMINAL_SUBMISSION_OUTCOME_WRITTEN) {
    applog::Info("WS", "terminal submission settled terminal=%s generation=%d submission_id=%q outcome=%s", id, gen,
                 input.SubmissionID, terminalSubmissionOutcomeName(outcome));
  }
  wire::TerminalServerMessage msg;
  auto* m = msg.mutable_submission_result();
  m->set_submission_id(input.SubmissionID);
  m->set_outcome(static_cast<wire::TerminalSubmissionOutcome>(outcome));
  sendKeyed(ctx, gen, std::move(msg), "");
}

// ---- worker ----

void claimTerminalLayout(const std::string& terminalID, const std::shared_ptr<TerminalLease>& lease,
                         const base::Context& ctx, const TerminalTargetV3& target) {
  auto* l = dynamic_cast<TerminalLayoutClaimLease*>(lease.get());
  if (!l) return;
  if (base::Error err = l->ClaimLayout(ctx, target); err && !ctx.Err()) {
    applog::Warn("WS", "terminal layout claim failed terminal=%s code=%s", terminalID, terminalErrorCode(err));
  }
}

}  // namespace corvanta::wsapi::detail
