// Session backends: their names, and the choice of the default backend and
// the enabled backends from the settings.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::sessionbackend {

inline const base::Error& ErrUnsupported = base::Sentinel("session backend unsupported");
inline const base::Error& ErrNameEmpty = base::Sentinel("session backend name is empty");
inline const base::Error& ErrDefaultNotListed = base::Sentinel("session_backend must be listed in session_backends");
inline const base::Error& ErrUnknown = base::Sentinel("unknown session backend");
inline const base::Error& ErrNotEnabled = base::Sentinel("session backend is not enabled");
// A window command found another window than the one the request named.
inline const base::Error& ErrStaleWindowTarget = base::Sentinel("stale window target");
// What every backend answers for a session or window name that
// ValidSessionOrWindowName refuses.
inline const base::Error& ErrInvalidName =
    base::Sentinel("invalid name: must be non-empty, max 256 chars, no control characters, tabs, or newlines");

// The operating system this build runs on, as the backend rules name it.
#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

// A backend name from the settings that is not one of the known backends.
// Reads "session backend unsupported: <name>" and matches ErrUnsupported.
class UnsupportedError : public base::ErrorNode {
 public:
  explicit UnsupportedError(std::string backend) : Backend(std::move(backend)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrUnsupported}; }

  std::string Backend;
};

// A backend named in a client request that cannot be used. Reads the
// reason, then ": " and the name when there is one; matches the reason
// (ErrUnknown when none is set).
class RequestedError : public base::ErrorNode {
 public:
  RequestedError(std::string backend, base::Error err) : Backend(std::move(backend)), Err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Err.ok() ? ErrUnknown : Err}; }

  std::string Backend;  // trimmed, at most 32 bytes
  base::Error Err;
};

// The request errors for a backend name that is unknown or not enabled.
base::Error UnknownError(std::string_view name);
base::Error NotEnabledError(std::string_view name);

// The default backend of new sessions and the enabled backends, normalised,
// without repeats, in the order first given.
struct Selection {
  std::string Default;
  std::vector<std::string> Enabled;

  bool Contains(std::string_view name) const;
  // Enabled joined with ",".
  std::string FormatEnabled() const;
  // This selection without `name`; the default moves on when it was removed.
  Selection withoutBackend(std::string_view name) const;
};

// Trimmed and lower-cased; "" gives "tmux". Unknown names fail with an
// UnsupportedError naming the argument as given.
base::Result<std::string> Normalize(std::string_view name);

// A backend named in a client request, lower-cased; "" (use the default)
// for a blank name. Names over 32 bytes, with NUL or unknown give UnknownError.
base::Result<std::string> ParseRequested(std::string_view name);

// The selection for the platform this program runs on.
base::Result<Selection> Resolve(std::string_view default_backend, std::string_view backends);
// Resolve, without the backends this build turns off.
base::Result<Selection> ResolveRuntime(std::string_view default_backend, std::string_view backends);
// Whether this build offers the hc backend.
bool HcAvailable();

// The backends the installer can set up on a platform and architecture.
std::vector<std::string> InstallableBackends(std::string_view platform, std::string_view arch);
// The backends that are outside programs on a platform.
std::vector<std::string> ExternalBackends(std::string_view platform);
// Whether a backend's sessions are workspaces addressed by their space id.
bool WorkspaceShaped(std::string_view backend);

// A child of `ctx` naming the window (for example "@3") a request meant.
base::Context WithWindowIdentity(const base::Context& ctx, std::string window_id);
// The window id stored by WithWindowIdentity; "" when there is none.
std::string WindowIdentity(const base::Context& ctx);

// A name users may give to a session or window: not blank, at most 256
// bytes, no code point below U+0020 and no U+007F. Surrounding spaces are
// kept and allowed; bytes that are not UTF-8 pass.
bool ValidSessionOrWindowName(std::string_view name);
// The workspace name for a working directory: "Home" for "~" and the home
// directory, "Root" for "/", else its last path segment ("/" and a backslash
// both separate); "" for a blank directory. A leading "~/" is taken from `home`.
std::string WorkspaceNameFromCWD(std::string_view cwd, std::string_view home);
// `name`, else `name`-2, -3, ... the first that `taken` (when given) does not
// report; "" when `name` is empty or a candidate is not a valid name.
std::string UniqueWorkspaceName(const std::string& name, const std::function<bool(const std::string&)>& taken);
// UniqueWorkspaceName of WorkspaceNameFromCWD.
std::string AutoWorkspaceName(std::string_view cwd, std::string_view home,
                              const std::function<bool(const std::string&)>& taken);

namespace detail {
base::Result<std::vector<std::string>> parseList(std::string_view text);
base::Result<Selection> resolveForPlatform(std::string_view default_backend, std::string_view backends,
                                           std::string_view platform);
}  // namespace detail

}  // namespace corvanta::sessionbackend
