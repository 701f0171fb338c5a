#include "server/internal/app/tmux_glue.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"

namespace corvanta::app {
namespace {

// Never inherited by tmux children, and never settable through the
// configured tmux environment: they belong to the server's own tmux client,
// would disable colour or page output, or carry the server's credential.
constexpr std::array<std::string_view, 6> kTmuxChildEnvRemoved{"TMUX",     "TMUX_PANE", "TMUX_TMPDIR",
                                                               "NO_COLOR", "PAGER",     "CORVANTA_TOKEN"};

bool hasName(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

void removeEnv(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return hasName(e, name); });
}

// Replaces the first entry of `name` only; later duplicates stay.
void setEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& e : env) {
    if (hasName(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

constexpr size_t kDetailLimit = 300;

std::string cutDetail(std::string_view text) {
  if (text.size() <= kDetailLimit) return std::string(text);
  return base::text::ToValidUTF8(text.substr(0, kDetailLimit), "") + "...";
}

}  // namespace

std::vector<std::string> buildTmuxChildEnv(const std::vector<std::string>& base, const RuntimeConfig& cfg) {
  std::vector<std::string> env = base;
  for (std::string_view name : kTmuxChildEnvRemoved) removeEnv(env, name);
  for (const std::string& name : cfg.TmuxEnvUnset) removeEnv(env, name);
  setEnv(env, "TERM", cfg.TermEnv);
  setEnv(env, "LANG", cfg.LangEnv);
  setEnv(env, "LC_ALL", cfg.LangEnv);
  setEnv(env, "CORVANTA_TMUX_SOCKET", cfg.TmuxSocket);
  for (const auto& [name, value] : cfg.TmuxEnv) {
    if (std::find(kTmuxChildEnvRemoved.begin(), kTmuxChildEnvRemoved.end(), name) != kTmuxChildEnvRemoved.end()) {
      continue;
    }
    setEnv(env, name, value);
  }
  return env;
}

std::string tmuxChildEnvLookup(const std::vector<std::string>& base, std::string_view name, const RuntimeConfig& cfg) {
  for (const std::string& e : buildTmuxChildEnv(base, cfg)) {
    if (hasName(e, name)) return e.substr(name.size() + 1);
  }
  return "";
}

transport::SessionBackendFailureDTO tmuxDiscoveryFailureDTO(
    const std::optional<ptyorch::TmuxDiscoveryFailure>& list_problem,
    const std::vector<ptyorch::TmuxDiscoveryFailure>& prepare_problems) {
  transport::SessionBackendFailureDTO out;
  out.Backend = "tmux";
  out.Stage = "ready";
  if (list_problem) {
    out.Message = "tmux session list failed";
    out.Code = "session_list_failed";
    out.Detail = cutDetail(list_problem->Message);
    out.At = list_problem->Since.FormatRFC3339();
    return out;
  }
  out.Message = base::Sprintf("%d tmux session(s) could not be prepared", prepare_problems.size());
  out.Code = "session_prepare_failed";
  constexpr size_t kShown = 8;
  std::string detail;
  std::optional<base::Time> earliest;
  for (size_t i = 0; i < prepare_problems.size(); ++i) {
    const auto& p = prepare_problems[i];
    if (!earliest || p.Since.Before(*earliest)) earliest = p.Since;
    if (i >= kShown) continue;
    if (!detail.empty()) detail += "\n";
    detail += p.SessionID + ": " + p.Message;
  }
  if (prepare_problems.size() > kShown) detail += base::Sprintf("\n... and %d more", prepare_problems.size() - kShown);
  out.Detail = cutDetail(detail);
  if (earliest) out.At = earliest->FormatRFC3339();
  return out;
}

transport::SessionBackendHealthDTO withTmuxDiscoveryStatus(
    transport::SessionBackendHealthDTO entry, const std::optional<ptyorch::TmuxDiscoveryFailure>& list_problem,
    const std::vector<ptyorch::TmuxDiscoveryFailure>& prepare_problems, bool has_sessions_state) {
  if (!list_problem && prepare_problems.empty()) return entry;
  entry.Healthy = false;
  if (list_problem && has_sessions_state) entry.UsingLKG = true;
  if (!entry.LastError) entry.LastError = tmuxDiscoveryFailureDTO(list_problem, prepare_problems);
  return entry;
}

void app::startTmuxStateReconcileLoop(const std::optional<base::Context>& ctx, base::Signal ready) {
  if (!backendEnabled("tmux")) return;
  base::Context loop_ctx = ctx.value_or(base::Background());
  goBackground("tmux-reconcile", [this, loop_ctx, ready] { runTmuxStateReconcileLoop(loop_ctx, ready); });
}

void app::runTmuxStateReconcileLoop(const base::Context& ctx, base::Signal ready) {
  applog::Info("CONTROL",
               "tmux state reconcile loop started: fast_interval=%s idle_grace=%s idle_interval=%s timeout=%s",
               kTmuxReconcileFastInterval, kTmuxReconcileIdleGrace, kTmuxReconcileIdleInterval, kTmuxReconcileTimeout);
  struct stopLine {
    ~stopLine() { applog::Info("CONTROL", "tmux state reconcile loop stopped"); }
  } stop_line;

  if (ready) {
    base::Select({base::SignalCase(ready), base::SignalCase(ctx.Done())});
    if (ctx.Err()) return;
  }

  const base::Clock& clk = *clock;
  std::optional<base::Duration> idle_since;
  if (activeWSConns.load() == 0) idle_since = clk.SteadyNow();
  // Fast while a phone is connected and for the idle grace after the last
  // one left; slow after that.
  auto interval = [&] {
    if (activeWSConns.load() > 0) {
      idle_since.reset();
      return kTmuxReconcileFastInterval;
    }
    if (!idle_since) idle_since = clk.SteadyNow();
    return clk.SteadyNow() - *idle_since < kTmuxReconcileIdleGrace ? kTmuxReconcileFastInterval
                                                                   : kTmuxReconcileIdleInterval;
  };
  auto reconcile = [&] {
    auto [rctx, cancel] = base::WithTimeout(ctx, kTmuxReconcileTimeout);
    if (reconcileTmuxState) {
      reconcileTmuxState(rctx);
    } else if (pty) {
      pty->ReconcileTmuxStateAndLog(rctx);
    }
    cancel();
  };

  base::Timer timer = base::NewTimer(clk, interval());
  for (;;) {
    int chosen = base::Select({timer.C().RecvCase(), tmuxReconcileWake.RecvCase(), base::SignalCase(ctx.Done())});
    if (chosen == 0) {
      reconcile();
      timer.Reset(interval());
    } else if (chosen == 1) {
      if (activeWSConns.load() > 0) {
        idle_since.reset();
        reconcile();
      } else if (!idle_since) {
        idle_since = clk.SteadyNow();
      }
      timer.Reset(interval());
    } else {
      timer.Stop();
      return;
    }
  }
}

}  // namespace corvanta::app
