// What agent control hands to the terminal writers: the operations that
// type a phone action into an agent's pane, the screen check that decides
// which keys answer a dialog, the server generation of a session binding,
// and the errors the writers report back.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::agentcontrol {

inline const base::Error& ErrInvalidRequest = base::Sentinel("agentcontrol: invalid request");
inline const base::Error& ErrUnavailable = base::Sentinel("agentcontrol: unavailable");
inline const base::Error& ErrUnsupported = base::Sentinel("agentcontrol: unsupported");
inline const base::Error& ErrProviderDialogNotVisible = base::Sentinel("agentcontrol provider dialog not visible");

// The only screen check kind that is acted on.
inline constexpr std::string_view kScreenCheckProvider = "provider";

// A provider's reading of a pane's visible text: the key names that answer
// what it shows, and whether it showed what the provider waits for.
using ScreenMatchFunc = std::function<std::pair<std::vector<std::string>, bool>(std::string_view screen)>;

// One step of typing into a pane. Exactly one of Literal, Raw, Key,
// ResetSelection and ScreenCheck is set in a valid operation.
struct TerminalOperation {
  std::string Literal;          // text typed literally
  std::string Raw;              // bytes sent unchanged
  std::string Key;              // one key name
  bool ResetSelection = false;  // move a selection list back to its first entry
  std::string ScreenCheck;      // "provider" is the only kind acted on
  ScreenMatchFunc ScreenMatch;
  base::Duration ScreenWait;  // how long a screen check keeps looking
  base::Duration Pause;       // wait after the operation
};

// The keys a screen check gives for `screen` and whether it matched; only a
// "provider" check with a matcher can match.
std::pair<std::vector<std::string>, bool> ResolveScreenCheck(std::string_view screen, const TerminalOperation& op);

// The tmux server generation agent control bound the session at, trimmed;
// "" when the context carries none.
std::string BindingServerGeneration(const base::Context& ctx);
base::Context WithBindingServerGeneration(const base::Context& ctx, std::string generation);

namespace detail {

// Something may already have reached the pane before `err` stopped the
// write. Reads as a prefix before `err` and unwraps to it.
class indeterminateTerminalWriteError : public base::ErrorNode {
 public:
  explicit indeterminateTerminalWriteError(base::Error e) : err(std::move(e)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {err}; }

  base::Error err;
};

}  // namespace detail

base::Error NewIndeterminateTerminalWriteError(base::Error err);
// Whether `err` is, or wraps, an indeterminate-write error.
bool IsIndeterminateTerminalWrite(const base::Error& err);

}  // namespace corvanta::agentcontrol
