#include "server/internal/shellsession/loginshell.h"

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/sync/task.h"
#include "base/text/text.h"
#include "server/internal/ptyproc/spawn.h"

namespace corvanta::shellsession {

namespace {

constexpr uint16_t kCols = 80;
constexpr uint16_t kRows = 24;

std::optional<std::string> processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// A login shell in a PTY, owned by its PTY core. It owns its read loop:
// Finish ends the shell and joins the loop.
class loginPTY : public PTYSession {
 public:
  loginPTY(std::shared_ptr<ptyproc::Session> core, base::process::Process process)
      : core_(std::move(core)), pid_(process.pid()), process_(std::move(process)) {}
  ~loginPTY() override { Finish(); }

  std::shared_ptr<ptyproc::Session> Core() override { return core_; }
  void SetHostPalette(std::shared_ptr<const hostcolors::Palette> palette) override {
    std::lock_guard lock(mu_);
    palette_ = std::move(palette);
  }
  std::shared_ptr<const hostcolors::Palette> HostPalette() override {
    std::lock_guard lock(mu_);
    return palette_;
  }

  void ReadLoop() override {
    // One output frame's worth: a fast printer's output becomes one history
    // chunk per frame rather than one per few-KiB kernel read. Left
    // uninitialised, an idle shell's buffer costs only the pages it used.
    constexpr size_t kReadBytes = 64 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kReadBytes);
    const std::shared_ptr<ptyproc::File>& master = core_->Proc.Master;
    while (master) {
      auto n = master->ReadAvailable(buf.get(), kReadBytes);
      if (!n.ok() || *n == 0) break;
      core_->Proc.History->Push(std::string_view(buf.get(), *n));
    }
    (void)process_.Wait(base::Background());
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    core_->FinishOnce(nullptr, nullptr, nullptr, nullptr);
    core_->FinishReadLoop();
  }

  void Finish() override {
    core_->FinishOnce(nullptr, [this] {
      std::lock_guard lock(mu_);
      // The shell leads its own session: end everything it started.
      if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    }, nullptr, nullptr);
    // The PTY is closed and the shell killed: the loop ends at once. From
    // the loop itself (its reference was the last) this waits for nothing.
    loop_.Wait();
  }

  base::TaskGroup& loop() { return loop_; }

 private:
  std::shared_ptr<ptyproc::Session> core_;
  const pid_t pid_;
  base::process::Process process_;
  std::mutex mu_;
  bool reaped_ = false;
  std::shared_ptr<const hostcolors::Palette> palette_;
  base::TaskGroup loop_;  // last: joined before the rest goes
};

}  // namespace

std::string lookup(const EnvLookup& getenv, const std::string& name) {
  auto v = getenv ? getenv(name) : processGetenv(name);
  return v.value_or("");
}

bool isAbsExecutable(const std::string& raw) {
  const std::string path(base::text::TrimSpace(raw));
  if (path.empty() || path[0] != '/') return false;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

base::Result<std::string> passwdShellForUID(const std::string& uid, const std::string& passwd_path) {
  std::ifstream in(passwd_path);
  if (!in.is_open()) return base::PathErr("open", passwd_path, errno ? errno : ENOENT);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return base::New("bufio.Scanner: token too long");
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (fields.size() >= 7 && fields[2] == uid) return std::string(base::text::TrimSpace(fields[6]));
  }
  if (in.bad()) return base::PathErr("read", passwd_path, EIO);
  return std::string();
}

base::Result<std::string> passwdShellForCurrentUser() { return passwdShellForUID(std::to_string(::geteuid())); }

std::pair<std::string, std::string> loginShellResolver::resolve() const {
  std::string shell;
  const std::string env_shell(base::text::TrimSpace(lookup(Getenv, "SHELL")));
  if (isAbsExecutable(env_shell)) {
    shell = base::path::Clean(env_shell);
  } else {
    auto pw = PasswdShell ? PasswdShell() : passwdShellForCurrentUser();
    shell = pw.ok() && isAbsExecutable(*pw) ? base::path::Clean(*pw) : "/bin/sh";
  }
  return {shell, "-" + base::path::Base(shell)};
}

std::pair<std::string, std::string> effectiveTermLang(const std::string& term, const std::string& lang,
                                                      const EnvLookup& getenv) {
  std::string t(base::text::TrimSpace(term));
  if (t.empty()) t = std::string(base::text::TrimSpace(lookup(getenv, "TERM")));
  if (t.empty()) t = "xterm-256color";
  std::string l(base::text::TrimSpace(lang));
  if (l.empty()) l = std::string(base::text::TrimSpace(lookup(getenv, "LC_ALL")));
  if (l.empty()) l = std::string(base::text::TrimSpace(lookup(getenv, "LANG")));
  if (l.empty()) l = "en_US.UTF-8";
  return {t, l};
}

std::vector<std::string> loginShellEnv(const std::vector<std::string>& environ, const std::string& term,
                                       const std::string& lang) {
  // The server's own variables would let a shell impersonate the server or
  // confuse tmux and systemd about which client it is.
  static constexpr std::string_view kDropped[] = {"TERM=",     "LANG=",      "LC_ALL=",       "CORVANTA_TOKEN=",
                                                  "TMUX=",     "TMUX_PANE=", "NOTIFY_SOCKET="};
  std::vector<std::string> out;
  for (const std::string& entry : environ) {
    bool drop = false;
    for (std::string_view prefix : kDropped) drop = drop || entry.starts_with(prefix);
    if (!drop) out.push_back(entry);
  }
  out.push_back("TERM=" + term);
  out.push_back("LANG=" + lang);
  out.push_back("LC_ALL=" + lang);
  return out;
}

base::Error probePTY() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return base::SyscallErr("openpty", errno);
  base::Error err;
  if (::close(slave) != 0) err = base::SyscallErr("close", errno);
  ::close(master);
  return err;
}

std::string FallbackNotice() {
  static const std::string notice = [] {
    const std::string text =
        "Corvanta is using the built-in shell fallback backend.\n"
        "\n"
        "This host has neither tmux nor herdr. Sessions live only while\n"
        "corvanta-server is running and disappear when the process exits.\n"
        "\n"
        "Install tmux or herdr for persistent multiplexed sessions.\n";
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lf += text[i];
    }
    std::string crlf;
    for (char ch : lf) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    return crlf;
  }();
  return notice;
}

void startShellReadLoop(base::TaskGroup& group, const std::shared_ptr<PTYSession>& session) {
  if (!session) return;
  session->SetHostPalette(nullptr);
  if (auto core = session->Core()) core->BeginReadLoop();
  if (base::Error err = base::Go(group, "shell-read", [session] { session->ReadLoop(); })) {
    session->Finish();
  }
}

base::Result<std::shared_ptr<PTYSession>> spawnLoginShell(const std::string& native_id, const std::string& generation,
                                                          const std::string& cwd, const std::string& term,
                                                          const std::string& lang, const EnvLookup& getenv,
                                                          const loginShellResolver& resolver) {
  (void)generation;  // carried by the PTY session wrapper of attached clients; nothing to fence here
  loginShellResolver r = resolver;
  if (!r.Getenv) r.Getenv = getenv;
  const auto [shell, arg0] = r.resolve();
  const auto [t, l] = effectiveTermLang(term, lang, getenv);

  ptyproc::SpawnOptions opts;
  // A leading "-" in argument zero is what makes a shell a login shell.
  opts.path = shell;
  opts.argv = {arg0};
  opts.env = base::process::Env(loginShellEnv(base::process::Env::Current().entries(), t, l));
  opts.dir = std::string(base::text::TrimSpace(cwd));
  if (opts.dir.empty()) opts.dir = std::string(base::text::TrimSpace(lookup(getenv, "HOME")));
  opts.cols = kCols;
  opts.rows = kRows;
  auto spawned = ptyproc::Spawn(opts);
  if (!spawned.ok()) return base::Errorf("start login shell %s: %w", shell, spawned.error());

  auto core = ptyproc::Session::New(native_id, spawned->master, kCols, kRows, 24 * base::Hour);
  auto session = std::make_shared<loginPTY>(core, std::move(spawned->process));
  if (std::string notice = FallbackNotice(); !notice.empty()) core->Proc.History->Push(notice);
  startShellReadLoop(session->loop(), session);
  return std::static_pointer_cast<PTYSession>(session);
}

}  // namespace corvanta::shellsession
