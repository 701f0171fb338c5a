#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>

#include "base/process/process.h"
#include "server/internal/fullclient/fullclient.h"
#include "server/internal/ptyproc/session.h"
#include "server/internal/ptyproc/spawn.h"

namespace corvanta::fullclient {

namespace {

class execProcess : public Process, public WriteDeadliner, public WindowChangeSignaler {
 public:
  execProcess(base::process::Process cmd, std::shared_ptr<ptyproc::File> master)
      : cmd_(std::move(cmd)), pid_(cmd_.pid()), master_(std::move(master)) {}

  ~execProcess() override {
    if (unbind_) unbind_();
  }

  void Bind(const base::Context& ctx, const std::weak_ptr<execProcess>& self) {
    unbind_ = base::AfterFunc(ctx, [self] {
      if (auto p = self.lock()) p->Kill();
    });
  }

  base::Error Close() override {
    bool first = false;
    std::call_once(closeOnce_, [&] { first = true; });
    if (!first || !master_) return {};
    return master_->Close();
  }

  base::Error Kill() override { return signal(SIGKILL, true); }

  base::Result<size_t> Read(char* buf, size_t len) override { return master_->Read(buf, len); }

  base::Error Resize(uint16_t cols, uint16_t rows) override {
    if (cols == 0 || rows == 0) return ErrColsRows;
    return ptyproc::RealResizer(master_).Resize(cols, rows);
  }

  base::Error Wait() override {
    // Wait for the exit without collecting the child, so that Kill, which
    // runs meanwhile from other tasks, never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    reaped_ = true;
    return cmd_.Wait(base::Background());
  }

  base::Error Write(std::string_view data, size_t* written) override { return master_->Write(data, written); }

  void SetWriteDeadline(std::optional<base::Time> deadline) override { master_->SetWriteDeadline(deadline); }

  base::Error SignalWindowChange() override { return signal(SIGWINCH, false); }

 private:
  base::Error signal(int sig, bool finished_ok) {
    std::lock_guard lock(mu_);
    if (reaped_) return finished_ok ? base::Error() : base::process::ErrProcessDone;
    base::Error err = cmd_.SendSignal(sig);
    if (finished_ok && (base::Is(err, base::process::ErrProcessDone) || base::ErrnoOf(err) == ESRCH)) return {};
    return err;
  }

  std::mutex mu_;
  base::process::Process cmd_;  // collected only by Wait, under mu_
  const pid_t pid_;
  bool reaped_ = false;
  std::shared_ptr<ptyproc::File> master_;
  std::once_flag closeOnce_;
  std::function<bool()> unbind_;
};

}  // namespace

base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, const std::string& path, const Spec& spec) {
  if (spec.Cols == 0 || spec.Rows == 0) return ErrColsRows;
  ptyproc::SpawnOptions opts;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), spec.Args.begin(), spec.Args.end());
  opts.env = spec.Env.empty() ? base::process::Env::Current() : base::process::Env(spec.Env);
  opts.cols = spec.Cols;
  opts.rows = spec.Rows;
  base::Result<ptyproc::Spawned> spawned = ptyproc::Spawn(opts);
  if (!spawned.ok()) return spawned.error();
  auto p = std::make_shared<execProcess>(std::move(spawned->process), std::move(spawned->master));
  p->Bind(ctx, p);
  return std::shared_ptr<Process>(std::move(p));
}

base::Error Write(const base::Context& ctx, Process& process, std::string_view data, base::Duration timeout) {
  if (base::Error err = ctx.Err()) return err;
  auto* deadliner = dynamic_cast<WriteDeadliner*>(&process);
  if (deadliner != nullptr) {
    base::Time deadline = base::RealClock().Now().Add(timeout);
    if (auto d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
    deadliner->SetWriteDeadline(deadline);
  }
  base::Error err;
  while (!data.empty()) {
    size_t n = 0;
    base::Error werr = process.Write(data, &n);
    data.remove_prefix(std::min(n, data.size()));
    if (werr) {
      err = ctx.Err() ? ctx.Err() : werr;
      break;
    }
    if (n == 0) {
      err = ErrShortWrite;
      break;
    }
  }
  if (deadliner != nullptr) deadliner->SetWriteDeadline(std::nullopt);
  return err;
}

}  // namespace corvanta::fullclient
