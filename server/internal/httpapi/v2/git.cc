// The git routes: the catalogue of typed git operations and one run
// streamed as delimited events while git runs.
#include "base/rand/rand.h"
#include "server/internal/gitops/gitops.h"
#include "server/internal/httpapi/stream.h"
#include "server/internal/httpapi/v2/idle_body.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_git.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

constexpr int64_t kGitExecuteBodyLimit = 67174400;  // 64 MiB + 64 KiB
const base::Error& ErrGitBodyIdle = base::Sentinel("git execute request body idle timeout");

wire::GitOperationCapabilities wireGitCapabilities(const gitops::GitOperationCapabilities& c) {
  wire::GitOperationCapabilities m;
  m.set_schema_version(c.SchemaVersion);
  m.set_git_version(c.GitVersion);
  for (const auto& op : c.Operations) m.add_operations(op);
  m.set_lfs_available(c.LFSAvailable);
  return m;
}

gitops::GitOperationRequest gitOperationRequestFromWire(const wire::GitOperationRequest& m) {
  gitops::GitOperationRequest req;
  req.Operation = m.operation();
  req.Workdir = m.workdir();
  for (const auto& [name, value] : m.params()) req.Params[name] = std::make_shared<const wire::ParamValue>(value);
  req.Input = m.input();
  return req;
}

// A reference shown both in the server's warning and to the phone.
std::string newGitErrorRef() {
  auto ref = base::rand::Base32ID(10);
  return ref.ok() ? *ref : "unknown000";
}

// Writes the failure of a run that streamed nothing.
void writeGitExecuteError(ResponseWriter& w, const Deps& d, const base::Error& err) {
  if (base::Is(err, gitops::ErrInvalidRequest)) {
    writeError(w, d, 400, err.Message(), "invalid_request");
  } else if (base::Is(err, gitops::ErrBusy)) {
    writeError(w, d, 503, err.Message(), "busy");
  } else if (StatusAnswer ctx = ContextErrorToStatus(err); ctx.applies) {
    writeError(w, d, ctx.status, err.Message());
  } else {
    StatusAnswer mapped = ServiceErrorToStatus(err);
    writeError(w, d, mapped.status, mapped.message, mapped.status == 400 ? "invalid_request" : "");
  }
}

}  // namespace

wire::GitOperationEvent wireGitOperationEvent(gitops::Event ev) {
  wire::GitOperationEvent m;
  switch (ev.kind) {
    case gitops::Event::Kind::kStarted:
      m.mutable_started()->set_started_at(std::move(ev.StartedAt));
      break;
    case gitops::Event::Kind::kStdout:
      m.mutable_stdout()->set_data(std::move(ev.Data));
      break;
    case gitops::Event::Kind::kStderr:
      m.mutable_stderr()->set_data(std::move(ev.Data));
      break;
    case gitops::Event::Kind::kStartFailed: {
      auto* f = m.mutable_start_failed();
      f->set_ref(std::move(ev.Ref));
      f->set_code(std::move(ev.Code));
      break;
    }
    case gitops::Event::Kind::kFinished: {
      auto* f = m.mutable_finished();
      f->set_exit_code(ev.ExitCode);
      if (ev.Signal) f->set_signal(std::move(*ev.Signal));
      f->set_started_at(std::move(ev.StartedAt));
      f->set_finished_at(std::move(ev.FinishedAt));
      f->set_canceled(ev.Canceled);
      break;
    }
  }
  return m;
}

void handleGitCapabilities(ResponseWriter& w, Request& r, const Deps& d) {
  auto msg = wireGitCapabilities(d.Git->Capabilities(r.ctx));
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleGitExecute(ResponseWriter& w, Request& r, const Deps& d) {
  if (!SupportsFlush(w)) {
    writeError(w, d, 500, "streaming response unsupported", "internal");
    return;
  }
  scopedIdleBody guard(r, w, 30 * base::Second, ErrGitBodyIdle);
  wire::GitOperationRequest body;
  BodyOptions o;
  o.MaxBytes = kGitExecuteBodyLimit;
  o.InvalidMessage = "invalid request body";
  o.InvalidCode = "invalid_request";
  o.TooLargeMessage = "body too large";
  o.TooLargeCode = "body_too_large";
  o.Log = d.Log;
  if (!decodeProtoBody(w, r, &body, o)) return;

  DelimitedStream stream(w);
  const base::Context ctx = r.ctx;
  gitops::EmitFunc emit = [&stream, ctx](gitops::Event ev) -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    auto msg = wireGitOperationEvent(std::move(ev));
    return stream.Send(msg);
  };
  const base::Error err = d.Git->Execute(ctx, emit, gitOperationRequestFromWire(body));
  if (base::Is(err, gitops::ErrProcessStartFailed)) {
    if (ctx.Err()) return;
    const std::string ref = newGitErrorRef();
    d.Log->Warnf("HTTP", "Git execute start failed: ref=%s err=%v", ref, err);
    gitops::Event failed;
    failed.kind = gitops::Event::Kind::kStartFailed;
    failed.Ref = ref;
    failed.Code = "internal";
    (void)emit(std::move(failed));
    return;
  }
  if (stream.Committed()) {
    if (err && !ctx.Err()) d.Log->Warnf("HTTP", "Git execute stream failed: %v", err);
    return;
  }
  if (err) {
    if (!ctx.Err()) writeGitExecuteError(w, d, err);
    return;
  }
  (void)stream.Commit();
}

}  // namespace corvanta::httpapi::v2::detail
