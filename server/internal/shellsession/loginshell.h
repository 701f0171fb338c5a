// Starting the user's login shell in a new pseudo-terminal, and the pieces
// it is made of: finding the shell, its environment and a PTY probe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/task.h"
#include "server/internal/hostcolors/hostcolors.h"
#include "server/internal/ptyproc/session.h"

namespace corvanta::shellsession {

// Looks up one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The value of `name` through `getenv` (the process environment when
// empty); "" when unset.
std::string lookup(const EnvLookup& getenv, const std::string& name);

// The PTY session that runs one shell: the PTY core with its output history,
// the host palette used for colour queries, the read loop and the end.
class PTYSession {
 public:
  virtual ~PTYSession() = default;
  // The PTY core; null when there is none.
  virtual std::shared_ptr<ptyproc::Session> Core() = 0;
  virtual void SetHostPalette(std::shared_ptr<const hostcolors::Palette> palette) = 0;
  virtual std::shared_ptr<const hostcolors::Palette> HostPalette() = 0;
  // Copies PTY output into the core's history until the shell is gone.
  virtual void ReadLoop() = 0;
  // Ends the shell, closes the PTY and waits for the read loop to end;
  // harmless when repeated.
  virtual void Finish() = 0;
};

// Where the login shell comes from. Empty members use the process
// environment and the password file of the effective user.
struct loginShellResolver {
  EnvLookup Getenv;
  std::function<base::Result<std::string>()> PasswdShell;

  // The shell path and its argument zero ("-" + base name).
  std::pair<std::string, std::string> resolve() const;
};

// An absolute path of an existing non-directory with an execute bit set.
bool isAbsExecutable(const std::string& path);
base::Result<std::string> passwdShellForCurrentUser();
// The shell field of the first entry of `uid` in the password file.
base::Result<std::string> passwdShellForUID(const std::string& uid, const std::string& passwd_path = "/etc/passwd");

// TERM and LANG for a child: the configured values, else the process's TERM
// ("xterm-256color"), LC_ALL or LANG ("en_US.UTF-8").
std::pair<std::string, std::string> effectiveTermLang(const std::string& term, const std::string& lang,
                                                      const EnvLookup& getenv);

// `environ` (entries "NAME=value") without TERM, LANG and LC_ALL, and without
// variables that belong to the server (its retired token, tmux and systemd
// client variables), followed by TERM, LANG and LC_ALL.
std::vector<std::string> loginShellEnv(const std::vector<std::string>& environ, const std::string& term,
                                       const std::string& lang);

// Opens a PTY pair and closes it again.
base::Error probePTY();

// The notice shown at the top of every shell terminal, CR LF line ends.
std::string FallbackNotice();

// Starts a PTY session's read loop on a task of `group`, which the session's
// Finish joins.
void startShellReadLoop(base::TaskGroup& group, const std::shared_ptr<PTYSession>& session);

// Starts the login shell for session `native_id` in a new 80 × 24 PTY, in
// `cwd` (else the home directory), with the fallback notice as its first
// output.
base::Result<std::shared_ptr<PTYSession>> spawnLoginShell(const std::string& native_id, const std::string& generation,
                                                          const std::string& cwd, const std::string& term,
                                                          const std::string& lang, const EnvLookup& getenv,
                                                          const loginShellResolver& resolver);

}  // namespace corvanta::shellsession
