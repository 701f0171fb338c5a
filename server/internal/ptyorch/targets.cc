#include "server/internal/ptyorch/targets.h"

#include <charconv>
#include <vector>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {

namespace {

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A base-10 signed 64-bit number, with an optional sign.
bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<ptysession::TmuxClient> parseTmuxAttachClient(std::string_view output, int pid) {
  const std::string want = std::to_string(pid);
  for (std::string_view raw : splitAll(output, '\n')) {
    const std::string_view line = base::text::TrimSpace(raw);
    const auto fields = splitAll(line, '|');
    if (fields.size() != 3 || fields[0] != want) continue;
    ptysession::TmuxClient client;
    if (!parseInt64(fields[2], &client.Discarded) || fields[1].empty()) {
      return base::Errorf("tmux list-clients: malformed client line %q", line);
    }
    client.Name = std::string(fields[1]);
    return client;
  }
  return base::Errorf("tmux list-clients: no client with pid %d", pid);
}

tmuxcli::CommandResult tmuxAttachClientPort::exec(const base::Context& ctx,
                                                  const std::vector<std::string>& args) const {
  return runtime.Exec(ctx, tmuxcli::FenceCommandArgs(generation, args));
}

base::Result<ptysession::TmuxClient> tmuxAttachClientPort::LookupClient(const base::Context& ctx, int pid) {
  const auto r = exec(ctx, {"list-clients", "-F", "#{client_pid}|#{client_name}|#{client_discarded}"});
  if (r.Err) return tmuxcli::CommandError("tmux list-clients failed", base::text::TrimSpace(r.Output), r.Err);
  return parseTmuxAttachClient(r.Output, pid);
}

base::Error tmuxAttachClientPort::SuspendClient(const base::Context& ctx, const std::string& name) {
  if (base::text::TrimSpace(name).empty()) return ErrSuspendClientEmptyName;
  const auto r = exec(ctx, {"suspend-client", "-t", name});
  if (r.Err) return tmuxcli::CommandError("tmux suspend-client failed", base::text::TrimSpace(r.Output), r.Err);
  return {};
}

std::string paneTargetInput(bool found, std::string input, const tmuxcli::Pane& pane) {
  if (found && !pane.MouseTracking()) return termstream::StripMouseReports(std::move(input));
  return input;
}

base::Result<int> leaseAttachPID(const std::shared_ptr<ptysession::Session>& pty, std::string_view label) {
  if (!pty || (pty->PtyCore() && pty->PtyCore()->Exited.load())) {
    return base::Errorf("ptyorch: %s PTY not active", label);
  }
  const auto attach = pty->Attach();
  if (!attach || attach->Pid == 0) return base::Errorf("ptyorch: %s session %q has no attach client", label, pty->ID());
  return attach->Pid;
}

}  // namespace detail

}  // namespace corvanta::ptyorch
