#include "server/internal/tmuxcli/failure.h"

#include <charconv>
#include <cstdint>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::tmuxcli {

namespace {

using base::text::TrimSpace;

const base::ContextKey expectedGenerationKey;

bool decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string Lower(std::string_view text) { return base::text::ToLower(TrimSpace(text)); }

}  // namespace

namespace detail {

GenerationParts splitServerGeneration(std::string_view generation) {
  const std::string_view g = TrimSpace(generation);
  const size_t colon = g.find(':');
  GenerationParts parts;
  parts.pid = std::string(g.substr(0, colon));
  if (colon != std::string_view::npos) parts.start = std::string(g.substr(colon + 1));
  parts.ok = colon != std::string_view::npos && decimal(parts.pid) && decimal(parts.start);
  return parts;
}

bool isTmuxSocketMissing(std::string_view text) {
  const std::string lower = Lower(text);
  return Contains(lower, "error connecting to") && Contains(lower, "no such file or directory");
}

}  // namespace detail

bool ValidServerGeneration(std::string_view generation) { return detail::splitServerGeneration(generation).ok; }

base::Context WithExpectedServerGeneration(const base::Context& ctx, std::string_view generation) {
  const std::string_view g = TrimSpace(generation);
  if (g.empty()) return ctx;
  return base::WithValue(ctx, expectedGenerationKey, std::string(g));
}

std::string ExpectedServerGeneration(const base::Context& ctx) {
  const std::string* g = ctx.Value<std::string>(expectedGenerationKey);
  return g != nullptr ? std::string(TrimSpace(*g)) : "";
}

std::vector<std::string> FenceCommandArgs(std::string_view generation, const std::vector<std::string>& args) {
  const std::string_view g = TrimSpace(generation);
  if (g.empty()) return args;
  const detail::GenerationParts parts = detail::splitServerGeneration(g);
  if (!parts.ok || args.empty()) return {std::string(kStaleGenerationMarker)};
  std::string command;
  for (const std::string& arg : args) {
    if (!command.empty()) command += " ";
    command += Quote(arg);
  }
  return {"if-shell",
          "-F",
          "#{&&:#{==:#{pid}," + parts.pid + "},#{==:#{start_time}," + parts.start + "}}",
          command,
          std::string(kStaleGenerationMarker)};
}

base::Error ClassifyFailure(std::string_view text) {
  const std::string t = Lower(text);
  if (Contains(t, kStaleGenerationMarker)) return ErrTmuxServerGenerationMismatch;
  if (Contains(t, "duplicate session")) return ErrTmuxSessionExists;
  if (Contains(t, "can't find pane")) return ErrTmuxPaneNotFound;
  if (Contains(t, "can't find window")) return ErrTmuxWindowNotFound;
  if (Contains(t, "can't find session") || Contains(t, "session not found") || Contains(t, "no sessions")) {
    return ErrTmuxSessionNotFound;
  }
  if (Contains(t, "no server running")) return ErrTmuxServerNotRunning;
  if (Contains(t, "server exited unexpectedly")) return ErrTmuxServerExited;
  if (Contains(t, "error connecting to")) return ErrTmuxConnectionFailed;
  return {};
}

base::Error CommandError(std::string_view operation, std::string_view output, const base::Error& cause) {
  std::string m(TrimSpace(output));
  if (m.empty()) {
    if (cause) return base::Errorf("%s: %w", operation, cause);
    m = "tmux command failed";
  }
  if (cause && (base::Is(cause, base::ErrDeadlineExceeded) || base::Is(cause, base::ErrCanceled))) {
    return base::Errorf("%s: %w: %s", operation, cause, m);
  }
  if (base::Error cls = ClassifyFailure(m)) return base::Errorf("%s: %w: %s", operation, cls, m);
  if (cause) return base::Errorf("%s: %w: %s", operation, cause, m);
  return base::Errorf("%s: %s", operation, m);
}

bool IsEmptySessionListFailure(std::string_view text) {
  const base::Error cls = ClassifyFailure(text);
  return cls == ErrTmuxSessionNotFound || cls == ErrTmuxServerNotRunning ||
         (cls == ErrTmuxConnectionFailed && detail::isTmuxSocketMissing(text));
}

bool IsAbsentTmuxServer(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrTmuxServerNotRunning)) return true;
  if (base::Is(err, ErrTmuxConnectionFailed)) return detail::isTmuxSocketMissing(err.Message());
  return false;
}

bool IsMissingSessionLookup(std::string_view output, std::string_view target) {
  const std::string t = Lower(output);
  if (Contains(t, "can't find session") || Contains(t, "session not found")) return true;
  if (Contains(t, "no current target")) return looksLikeSessionID(target);
  return false;
}

bool looksLikeSessionID(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.size() < 2 || t[0] != '$' || !decimal(t.substr(1))) return false;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size();
}

}  // namespace corvanta::tmuxcli
