#include "server/internal/tmuxcli/commands.h"

#include <charconv>
#include <vector>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/format.h"

namespace corvanta::tmuxcli {

namespace {

using base::text::TrimSpace;

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first line "$<n>\t<pid>:<start>" of new-session's output.
bool extractCreatedSession(std::string_view output, CreatedSession* out) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = TrimSpace(output.substr(start, end - start));
    start = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, tab), generation = line.substr(tab + 1);
    if (id.size() < 2 || id[0] != '$' || !Digits(id.substr(1)) || !ValidServerGeneration(generation)) continue;
    if (generation != TrimSpace(generation)) continue;
    out->ID = std::string(id);
    out->ServerGeneration = std::string(generation);
    return true;
  }
  return false;
}

bool windowCreationDefinitelyFailed(const base::Error& err) {
  return base::Is(err, ErrTmuxSessionNotFound) || base::Is(err, ErrTmuxServerNotRunning) ||
         base::Is(err, ErrTmuxConnectionFailed) || base::Is(err, ErrTmuxServerGenerationMismatch);
}

base::Error Uncertain(base::Error err) {
  return base::Error(std::make_shared<UncertainWindowCreationError>(std::move(err)));
}

// Indexes of "terminal-features[<n>] *:sync" lines, in output order.
std::vector<int> parseGlobalSyncFeatureIndexes(std::string_view output) {
  std::vector<int> out;
  size_t start = 0;
  constexpr std::string_view kPrefix = "terminal-features[";
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = TrimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    line.remove_prefix(kPrefix.size());
    const size_t close = line.find(']');
    if (close == std::string_view::npos || !Digits(line.substr(0, close))) continue;
    const std::string_view rest = line.substr(close + 1);
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    if (TrimSpace(rest) != "*:sync") continue;
    int index = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + close, index);
    if (ec == std::errc() && ptr == line.data() + close) out.push_back(index);
  }
  return out;
}

}  // namespace

base::Error ApplyWindowSizeLatest(const base::Context& ctx, const CommandRunner& runner, std::string_view target) {
  const CommandResult got = runner(ctx, {"set-option", "-t", std::string(target), "window-size", "latest"});
  if (got.Err) return CommandError("tmux set-option window-size latest failed", got.Output, got.Err);
  return {};
}

base::Error CreateSessionWithGeneration(const base::Context& ctx, const CommandRunner& runner, std::string_view name,
                                        std::string_view cwd, CreatedSession* out) {
  *out = CreatedSession{};
  std::vector<std::string> args = {"new-session", "-d"};
  if (!cwd.empty()) {
    args.push_back("-c");
    args.push_back(EscapeFormatValue(cwd));
  }
  args.insert(args.end(), {"-s", EscapeFormatValue(name), "-P", "-F", "#{session_id}\t#{pid}:#{start_time}"});
  const CommandResult got = runner(ctx, args);
  if (got.Err) return CommandError("tmux new-session failed", got.Output, got.Err);
  if (!extractCreatedSession(got.Output, out)) {
    return CommandError("tmux new-session returned no session identity", got.Output);
  }
  const std::string generation = out->ServerGeneration;
  const CommandRunner fenced = [&runner, generation](const base::Context& c, const std::vector<std::string>& a) {
    return runner(c, FenceCommandArgs(generation, a));
  };
  base::Error err = ApplyWindowSizeLatest(ctx, fenced, out->ID);
  if (!err || base::Is(err, ErrTmuxServerGenerationMismatch)) return err;
  return base::Errorf("%w: %v", ErrTmuxWindowSizeLatest, err);
}

base::Error PurgeGlobalSyncFeature(const base::Context& ctx, const CommandRunner& runner) {
  const CommandResult got = runner(ctx, {"show-options", "-s", "terminal-features"});
  if (got.Err) return CommandError("tmux show-options terminal-features failed", got.Output, got.Err);
  const std::vector<int> indexes = parseGlobalSyncFeatureIndexes(got.Output);
  if (indexes.empty()) return {};
  std::vector<std::string> args;
  for (int index : indexes) {
    if (!args.empty()) args.push_back(";");
    args.insert(args.end(), {"set-option", "-su", base::Sprintf("terminal-features[%d]", index)});
  }
  const CommandResult removed = runner(ctx, args);
  if (removed.Err) return CommandError("tmux set-option -su terminal-features failed", removed.Output, removed.Err);
  return {};
}

base::Error KillSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target) {
  const CommandResult got = runner(ctx, {"kill-session", "-t", std::string(target)});
  if (got.Err) return CommandError("tmux kill-session failed", got.Output, got.Err);
  return {};
}

base::Error RenameSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target,
                          std::string_view new_name) {
  const CommandResult got = runner(ctx, {"rename-session", "-t", std::string(target), EscapeFormatValue(new_name)});
  if (got.Err) return CommandError("tmux rename-session failed", got.Output, got.Err);
  return {};
}

base::Result<bool> HasSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target) {
  const CommandResult got = runner(ctx, {"has-session", "-t", std::string(target)});
  if (!got.Err) return true;
  const std::string_view m = TrimSpace(got.Output);
  if (IsMissingSessionLookup(m, target)) return false;
  return CommandError("tmux has-session failed", m, got.Err);
}

base::Result<CreatedWindow> CreateWindowWithCommand(const base::Context& ctx, const CommandRunner& runner,
                                                    std::string_view session_id, std::string_view cwd,
                                                    std::string_view window_name, std::string_view shell_command) {
  if (shell_command.empty()) return base::New("tmux new-window shell command is empty");
  if (base::Error err = ctx.Err()) return err;
  const CommandResult got =
      runner(ctx, {"new-window", "-P", "-F",
                   "#{window_index}\t#{window_id}\t" + escapedFormatVariable("window_name") + "\t#{pane_id}", "-t",
                   std::string(session_id) + ":", "-c", EscapeFormatValue(cwd), "-n", EscapeFormatValue(window_name),
                   std::string(shell_command)});
  if (got.Err) {
    base::Error failure = CommandError("tmux new-window failed", got.Output, got.Err);
    if (windowCreationDefinitelyFailed(failure)) return failure;
    return Uncertain(failure);
  }
  base::Result<CreatedWindow> window = ParseCreatedWindow(got.Output);
  if (!window) return Uncertain(CommandError("tmux new-window returned invalid identity", got.Output, window.error()));
  if (TrimSpace(window->Name).empty()) window->Name = std::string(window_name);
  return window;
}

bool WindowCreationMayHaveSucceeded(const base::Error& err) {
  return base::As<UncertainWindowCreationError>(err) != nullptr;
}

base::Result<CreatedWindow> ParseCreatedWindow(std::string_view output) {
  while (!output.empty() && (output.back() == '\r' || output.back() == '\n')) output.remove_suffix(1);
  if (TrimSpace(output).empty()) return base::New("empty tmux new-window output");
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = output.find('\t', start);
    fields.push_back(output.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 4) return base::Errorf("tmux new-window output has %d fields, want 4", fields.size());
  base::Result<std::string> name = DecodeFormatText(fields[2]);
  if (!name) return base::Errorf("field %d: %w", 3, name.error());
  CreatedWindow w;
  const std::string_view index = TrimSpace(fields[0]);
  const auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), w.Index);
  if (!Digits(index) || ec != std::errc() || ptr != index.data() + index.size()) {
    const base::Error cause =
        base::New(ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return base::Errorf("invalid window index %q: %w", fields[0], cause);
  }
  w.ID = std::string(TrimSpace(fields[1]));
  if (w.ID.empty()) return base::New("empty window id");
  w.PaneID = std::string(TrimSpace(fields[3]));
  if (w.PaneID.empty()) return base::New("empty pane id");
  w.Name = std::move(*name);
  return w;
}

}  // namespace corvanta::tmuxcli
