#include "testing/serverproc.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/format/format.h"

namespace corvanta::testing {

std::string ServerExecutable() { return CORVANTA_SERVER_EXE; }
std::string ServerBuildVersion() { return CORVANTA_SERVER_VERSION; }

ServerProcess::ServerProcess() { mkdir(tmuxTmpDir().c_str(), 0700); }

ServerProcess::~ServerProcess() {
  if (proc_) {
    (void)proc_->SendSignal(SIGKILL);
    (void)proc_->Wait(base::Background());
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  tasks_.Wait();
}

void ServerProcess::WriteSettings(const std::string& toml) const {
  std::ofstream(settingsPath(), std::ios::trunc) << toml;
  chmod(settingsPath().c_str(), 0600);
}

base::Error ServerProcess::Start(const std::vector<std::string>& args) {
  base::process::Options o;
  o.path = ServerExecutable();
  o.argv = {o.path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  base::process::Env current = base::process::Env::Current();
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (auto v = current.Get(name)) o.env.Set(name, *v);
  }
  o.env.Set("HOME", home());
  o.env.Set("TMUX_TMPDIR", tmuxTmpDir());
  o.env.Set("TMPDIR", home());
  o.env.Set("SHELL", "/bin/sh");
  for (const auto& [name, value] : env) o.env.Set(name, value);
  o.dir = home();
  o.err = base::process::Stdio::Pipe();
  o.new_process_group = true;
  base::Result<base::process::Process> p = base::process::Start(std::move(o));
  if (!p) return p.error();
  proc_.emplace(std::move(*p));
  const int fd = proc_->stderr_fd();
  return base::Go(tasks_, "serverproc-err", [this, fd] { readErr(fd); });
}

base::Error ServerProcess::StartServe(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"serve", "--config", settingsPath(), "--debug-addr", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Start(args);
}

void ServerProcess::readErr(int fd) {
  char buf[4096];
  for (;;) {
    // Children of the server may hold the pipe open after it ended: once
    // the server is gone, whatever is still buffered is read and no more.
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      std::lock_guard lock(mu_);
      if (!stop_) continue;
      eof_ = true;
      changed_.notify_all();
      return;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      return;
    }
    err_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

std::optional<std::string> ServerProcess::WaitForLine(std::string_view text, base::Duration timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds());
  for (;;) {
    // Only whole lines count.
    size_t start = 0;
    for (size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(err_.data() + start, end - start);
      if (line.find(text) != std::string_view::npos) return std::string(line);
    }
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string ServerProcess::Output() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> ServerProcess::WaitListeningPort(base::Duration timeout) {
  std::optional<std::string> line = WaitForLine(" listening on ", timeout);
  if (!line) return std::nullopt;
  const size_t colon = line->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::atoi(line->c_str() + colon + 1);
}

pid_t ServerProcess::pid() const { return proc_ ? proc_->pid() : -1; }

base::Error ServerProcess::Signal(int sig) {
  if (!proc_) return base::New("server process not started");
  // To the process alone: its children are not ours to signal.
  if (kill(proc_->pid(), sig) != 0) return base::Errorf("kill: %d", errno);
  return {};
}

std::optional<ServerProcess::Exit> ServerProcess::Wait(base::Duration timeout) {
  if (!proc_) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Error err = proc_->Wait(ctx);
  const bool timed_out = static_cast<bool>(ctx.Err());
  cancel();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  tasks_.Wait();
  proc_.reset();
  if (timed_out) return std::nullopt;
  Exit exit;
  if (err) {
    const auto* e = base::As<base::process::ExitError>(err);
    if (e == nullptr) {
      std::lock_guard lock(mu_);
      err_ += "serverproc: wait: " + err.Message() + "\n";
      return std::nullopt;
    }
    exit.code = e->code();
    exit.signal = e->signal();
  }
  return exit;
}

}  // namespace corvanta::testing
