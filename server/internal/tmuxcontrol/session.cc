#include "server/internal/tmuxcontrol/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/format/format.h"
#include "base/process/process.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/applog/content.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/text.h"

namespace corvanta::tmuxcontrol {

const base::ContextKey& ifShellContextKey() {
  static const base::ContextKey key;
  return key;
}

base::TaskGroup& Tasks() {
  static auto* group = new base::TaskGroup();
  return *group;
}

namespace {

constexpr std::string_view kCommandFailed = "tmux control command failed";
constexpr std::string_view kIfShellMarkerPrefix = "corvanta-if-shell-end-";
constexpr size_t kReadBufferSize = 65536;

std::string joinLines(const std::vector<std::string>& lines, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

using detail::trimmed;

bool isOutputLine(std::string_view line) {
  return line.starts_with("%output ") || line.starts_with("%extended-output ");
}

bool isControlNotificationLine(std::string_view line) {
  if (line.size() < 2 || line[0] != '%') return false;
  const char c = line[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string getenvString(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// One command written to tmux, across all of its reply blocks.
struct Session::controlResponse {
  std::vector<std::string> lines;
  base::Error err;
  base::Signal done;
  std::string endMarker;
  bool endMarkerSeen = false;
  size_t blockStart = 0;
  // Sent under the content-redaction mark: the reply carries screen text or
  // keystrokes as much as the command does, so neither is logged.
  bool redacted = false;
};

// tmux's standard input. Shared by the writers in flight, so closing it
// never pulls the descriptor from under a write that is still blocked.
class Session::pipeWriter {
 public:
  explicit pipeWriter(int fd) : fd_(fd) {}
  ~pipeWriter() { ::close(fd_); }
  pipeWriter(const pipeWriter&) = delete;
  pipeWriter& operator=(const pipeWriter&) = delete;

  base::Error Write(std::string_view data) const {
    // A pipe whose reader is gone raises SIGPIPE, which would end the whole
    // server: hold it back for this thread and swallow it.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending_before;
    sigpending(&pending_before);
    base::Error err;
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        const int saved = errno;
        if (saved == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
          const timespec zero{};
          while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
          }
        }
        err = base::PathErr("write", "|1", saved);
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return err;
  }

 private:
  int fd_;
};

void Refresh::Merge(const Refresh& o) {
  const auto merge_cache_only = [](bool r_asks, bool r_only, bool o_asks, bool o_only) {
    bool only;
    if (r_asks && !r_only) {
      only = false;
    } else if (!o_asks) {
      only = r_only;
    } else {
      only = o_only;
    }
    return only && (r_asks || o_asks);
  };
  PanesCacheOnly = merge_cache_only(Panes, PanesCacheOnly, o.Panes, o.PanesCacheOnly);
  WindowsCacheOnly = merge_cache_only(Windows, WindowsCacheOnly, o.Windows, o.WindowsCacheOnly);
  Sessions = Sessions || o.Sessions;
  Windows = Windows || o.Windows;
  Panes = Panes || o.Panes;
  ControlStateDirty = ControlStateDirty || o.ControlStateDirty;
  SessionsChanged = SessionsChanged || o.SessionsChanged;
  TerminalTargetChanged = TerminalTargetChanged || o.TerminalTargetChanged;
  if (o.TerminalLayout) TerminalLayout = o.TerminalLayout;
  if (o.SessionSnapshot) SessionSnapshot = o.SessionSnapshot;
}

base::Error wrapControlActionError(std::string_view label, const base::Error& err) {
  if (!err) return {};
  const std::string text = err.Message();
  if (base::Error cls = tmuxcli::ClassifyFailure(text)) return base::Errorf("%s: %w: %s", label, cls, text);
  return base::Errorf("%s: %w", label, err);
}

std::string ifShellCommand::String() const {
  std::string out = "if-shell -F -t " + tmuxcli::Quote(target) + " " + tmuxcli::Quote(condition) + " " +
                    tmuxcli::Quote(then);
  if (!otherwise.empty()) out += " " + tmuxcli::Quote(otherwise);
  return out;
}

std::string ifShellCommand::wireCommand(std::string_view marker) const {
  const std::string print_marker = "display-message -p " + tmuxcli::Quote(marker);
  return "if-shell -F -t " + tmuxcli::Quote(target) + " " + tmuxcli::Quote(condition) + " " +
         tmuxcli::Quote(then + " ; " + print_marker) + " " +
         tmuxcli::Quote(otherwise.empty() ? print_marker : otherwise + " ; " + print_marker);
}

// ---- construction and start ----

Session::Session(std::string session_id, std::string server_generation, const base::Clock* clock)
    : sessionID_(std::move(session_id)),
      serverGeneration_(trimmed(server_generation)),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      readLoopPollInterval_(kDefaultReadPollInterval) {}

std::shared_ptr<Session> Session::newSession(std::string session_id, std::string server_generation,
                                             const base::Clock* clock, CommandLog log_command,
                                             NotificationLog log_notification, MalformedLog log_malformed) {
  std::shared_ptr<Session> s(new Session(std::move(session_id), std::move(server_generation), clock));
  s->logCommand_ = std::move(log_command);
  s->logNotification_ = std::move(log_notification);
  s->logMalformed_ = std::move(log_malformed);
  s->childDone_.Fire();
  std::weak_ptr<Session> weak = s;
  s->executeRawCommand = [weak](const base::Context& ctx, const std::string& command) -> Reply {
    std::shared_ptr<Session> self = weak.lock();
    if (!self) return {{}, ErrEndOfInput};
    return self->executeCommand(ctx, command);
  };
  return s;
}

Session::~Session() = default;

namespace {

std::vector<std::string> controlEnv(const StartOptions& opts, const std::string& socket) {
  std::vector<std::string> env = opts.Environ ? opts.Environ() : base::process::Env::Current().entries();
  const pid_t server_pid = opts.ServerPID ? opts.ServerPID() : ::getpid();
  if (!socket.empty()) {
    env = tmuxcli::AppendControlMarkerEnvForSocket(std::move(env), opts.SessionID, server_pid, socket);
  } else {
    const tmuxcli::Getter lookup = opts.Lookup ? opts.Lookup : tmuxcli::Getter(getenvString);
    env = tmuxcli::AppendControlMarkerEnv(std::move(env), opts.SessionID, server_pid, lookup);
  }
  const std::string term = trimmed(opts.Term);
  if (!term.empty()) env.push_back("TERM=" + term);
  const std::string lang = trimmed(opts.Lang);
  if (!lang.empty()) {
    env.push_back("LANG=" + lang);
    env.push_back("LC_ALL=" + lang);
  }
  // Later entries stand for the inherited ones of the same name.
  base::process::Env dedup(std::move(env));
  dedup.Dedup();
  return dedup.entries();
}

int dupCloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

base::Result<std::shared_ptr<Session>> StartSession(StartOptions opts) {
  std::string exe = opts.TmuxPath;
  if (exe.empty()) exe = tmuxcli::BinaryPath().value_or("tmux");
  const std::string socket = trimmed(opts.SocketPath);

  base::process::Options po;
  po.argv = {exe, "-u"};
  if (!socket.empty()) {
    po.argv.push_back("-S");
    po.argv.push_back(socket);
  }
  for (const char* a : {"-C", "attach-session", "-t"}) po.argv.emplace_back(a);
  po.argv.push_back(opts.SessionID);
  po.env = base::process::Env(controlEnv(opts, socket));
  po.in = base::process::Stdio::Pipe();
  po.out = base::process::Stdio::Pipe();
  po.err = base::process::Stdio::Null();
  base::Result<base::process::Process> started = base::process::Start(std::move(po));
  if (!started) return started.error();
  auto child = std::make_shared<base::process::Process>(std::move(*started));

  // Our own copies of the pipe ends: the reader and the writers close them
  // on their own schedule, apart from the process handle.
  const int out_fd = dupCloexec(child->stdout_fd());
  const int in_fd = dupCloexec(child->stdin_fd());
  child->CloseStdin();
  if (out_fd < 0 || in_fd < 0) {
    const base::Error err = base::SyscallErr("fcntl", errno);
    if (out_fd >= 0) ::close(out_fd);
    if (in_fd >= 0) ::close(in_fd);
    child->SendSignal(SIGKILL);
    child->Wait(base::Background());
    return err;
  }

  std::shared_ptr<Session> s = Session::newSession(opts.SessionID, opts.ServerGeneration, opts.Clock,
                                                   std::move(opts.LogCommand), std::move(opts.LogNotification),
                                                   std::move(opts.LogMalformed));
  if (opts.ReadPollInterval > base::Duration(0)) s->readLoopPollInterval_ = opts.ReadPollInterval;
  s->pid_ = child->pid();
  s->stdin_ = std::make_shared<Session::pipeWriter>(in_fd);
  s->childDone_ = base::Signal();
  auto [kill_ctx, kill] = base::WithCancel(base::Background());
  s->killChild_ = kill;
  {
    std::lock_guard lock(s->mu_);
    s->readLoopStarted_ = true;
  }

  base::Error go_err = base::Go(Tasks(), "tmuxctl-read", [s, out_fd] {
    s->readLoop(out_fd);
    s->failPending(ErrEndOfInput);
    ::close(out_fd);
  });
  if (go_err) {
    ::close(out_fd);
    s->failPending(go_err);
    s->readLoopDone_.Fire();
  }
  go_err = base::Go(Tasks(), "tmuxctl-wait", [s, child, kill_ctx = kill_ctx] {
    // Cancelling kill_ctx (KillProcess, Close) makes Wait send SIGKILL.
    const base::Error exit_err = child->Wait(kill_ctx);
    {
      std::lock_guard lock(s->mu_);
      if (exit_err && !s->closeErr_) s->closeErr_ = exit_err;
    }
    s->requestReadLoopStop();
    s->childDone_.Fire();
  });
  if (go_err) {
    child->SendSignal(SIGKILL);
    child->Wait(base::Background());
    s->childDone_.Fire();
    s->failPending(go_err);
  }

  const bool ready = s->ready_.WaitFor(kStartTimeout, *s->clock_);
  if (!ready) {
    s->Close();
    return ErrStartTimeout;
  }
  if (!s->Available()) {
    const base::Error reason = s->CloseReason();
    s->Close();
    return reason;
  }
  return s;
}

// ---- state ----

bool Session::Available() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

base::Error Session::closeReasonLocked() const { return closeErr_ ? closeErr_ : ErrEndOfInput; }

base::Error Session::CloseReason() const {
  std::lock_guard lock(mu_);
  if (!closed_) return {};
  return closeReasonLocked();
}

void Session::SetNotify(RefreshFunc fn) {
  std::lock_guard lock(mu_);
  notify_ = std::move(fn);
}

void Session::SetBellNotify(BellFunc fn) {
  std::lock_guard lock(mu_);
  bellNotify_ = std::move(fn);
}

void Session::SetTerminalNotificationNotify(TerminalNotificationFunc fn) {
  std::lock_guard lock(mu_);
  terminalNotificationNotify_ = std::move(fn);
}

void Session::SetProgramStatusNotify(ProgramStatusFunc fn) {
  std::lock_guard lock(mu_);
  programStatusNotify_ = std::move(fn);
}

void Session::markReadyLocked() { ready_.Fire(); }

void Session::failLocked(base::Error err) {
  if (!err) err = ErrEndOfInput;
  if (!closeErr_) closeErr_ = err;
  if (!closed_) {
    closed_ = true;
    for (std::shared_ptr<controlResponse>* r : {&pending_, &active_}) {
      if (*r) {
        (*r)->err = closeErr_;
        (*r)->done.Fire();
        r->reset();
      }
    }
    done_.Fire();
  }
  markReadyLocked();
}

void Session::failPending(base::Error err) {
  std::lock_guard lock(mu_);
  failLocked(std::move(err));
}

void Session::requestReadLoopStop() { readLoopStop_.Fire(); }

bool Session::readLoopStopping() const {
  if (readLoopStop_.Fired()) return true;
  std::lock_guard lock(mu_);
  return closed_;
}

void Session::Close() {
  requestReadLoopStop();
  std::shared_ptr<pipeWriter> in;
  bool started;
  {
    std::lock_guard lock(mu_);
    in = std::move(stdin_);
    started = readLoopStarted_;
    if (!closed_) failLocked(ErrEndOfInput);
  }
  // tmux leaves control mode when its input ends; a writer still blocked
  // keeps the descriptor until the kill below frees it.
  in.reset();
  if (killChild_) killChild_();
  if (started) readLoopDone_.Wait();
  childDone_.Wait();
}

void Session::KillProcess() {
  if (killChild_) killChild_();
}

// ---- command channel ----

void Session::logCommand(std::string_view command, std::string_view result) const {
  if (logCommand_) logCommand_(sessionID_, command, result);
}

void Session::releaseCommandSlot() { (void)cmdSem_.TryRecv(); }

Reply Session::runCommand(const base::Context& ctx, const std::string& command) {
  const std::string expected = tmuxcli::ExpectedServerGeneration(ctx);
  if (!expected.empty()) {
    const std::string want = trimmed(expected);
    if (!tmuxcli::ValidServerGeneration(want) || want != serverGeneration_) {
      return {{}, tmuxcli::ErrTmuxServerGenerationMismatch};
    }
  }
  Reply reply = executeRawCommand(ctx, command);
  if (reply.Err && tmuxcli::ClassifyFailure(reply.Err.Message()) == tmuxcli::ErrTmuxServerGenerationMismatch) {
    reply.Err = base::Errorf("%w: %v", tmuxcli::ErrTmuxServerGenerationMismatch, reply.Err);
  }
  return reply;
}

Reply Session::runIfShell(const base::Context& ctx, std::string target, std::string condition, std::string then,
                          std::string otherwise) {
  ifShellCommand cmd{std::move(target), std::move(condition), std::move(then), std::move(otherwise)};
  const std::string text = cmd.String();
  return runCommand(base::WithValue(ctx, ifShellContextKey(), std::move(cmd)), text);
}

Reply Session::executeCommand(const base::Context& ctx, const std::string& command) {
  if (base::Error err = ctx.Err()) return {{}, err};
  switch (base::Select({cmdSem_.SendCase(0), base::SignalCase(done_), base::SignalCase(ctx.Done())})) {
    case 0:
      break;
    case 1: {
      std::lock_guard lock(mu_);
      return {{}, closeReasonLocked()};
    }
    default:
      return {{}, ctx.Err()};
  }
  if (base::Error err = ctx.Err()) {
    releaseCommandSlot();
    return {{}, err};
  }
  if (base::Select({base::SignalCase(ready_), base::SignalCase(done_), base::SignalCase(ctx.Done())}) == 2) {
    releaseCommandSlot();
    return {{}, ctx.Err()};
  }

  auto response = std::make_shared<controlResponse>();
  response->redacted = applog::ContentRedacted(ctx);
  std::string wire = command;
  if (const ifShellCommand* cond = ctx.Value<ifShellCommand>(ifShellContextKey());
      cond != nullptr && cond->String() == command) {
    response->endMarker = std::string(kIfShellMarkerPrefix) + std::to_string(++ifShellSeq_);
    wire = cond->wireCommand(response->endMarker);
  }

  std::shared_ptr<pipeWriter> in;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      releaseCommandSlot();
      return {{}, closeReasonLocked()};
    }
    pending_ = response;
    in = stdin_;
  }
  logCommand(applog::ContentForLog(ctx, command), "");
  wire += '\n';
  base::Error write_err = in ? in->Write(wire) : ErrEndOfInput;
  in.reset();
  if (write_err) {
    failPending(write_err);
    logCommand("", "ERROR: " + write_err.Message());
    releaseCommandSlot();
    return {{}, write_err};
  }

  switch (base::Select({base::SignalCase(response->done), base::SignalCase(done_), base::SignalCase(ctx.Done())})) {
    case 0: {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        reply = {response->lines, response->err};
      }
      releaseCommandSlot();
      return reply;
    }
    case 1: {
      base::Error reason = CloseReason();
      logCommand("", "ERROR: " + reason.Message());
      releaseCommandSlot();
      return {{}, reason};
    }
    default: {
      base::Error err = ctx.Err();
      logCommand("", "ERROR: " + err.Message());
      drainTimedOutCommand(response);
      return {{}, err};
    }
  }
}

// The abandoned command keeps the slot until its reply has been read, so no
// later command can take that reply for its own.
void Session::drainTimedOutCommand(std::shared_ptr<controlResponse> response) {
  std::shared_ptr<Session> self = shared_from_this();
  const auto drain = [self, response] {
    base::Timer limit = base::NewTimer(*self->clock_, kLateReplyLimit);
    const int got = base::Select(
        {base::SignalCase(response->done), base::SignalCase(self->done_), limit.C().RecvCase()});
    limit.Stop();
    if (got == 2) self->Close();
    self->releaseCommandSlot();
  };
  if (base::Go(Tasks(), "tmuxctl-drain", drain)) {
    // Without a task nobody can wait for the reply: give the client up.
    Close();
    releaseCommandSlot();
  }
}

base::Error Session::ValidateServerGeneration(const base::Context& ctx) {
  if (serverGeneration_.empty()) return {};
  if (!tmuxcli::ValidServerGeneration(serverGeneration_)) return tmuxcli::ErrTmuxServerGenerationMismatch;
  Reply reply = executeRawCommand(ctx, "display-message -p '#{pid}:#{start_time}'");
  if (reply.Err) return reply.Err;
  if (reply.Lines.size() != 1 || trimmed(reply.Lines[0]) != serverGeneration_) {
    return tmuxcli::ErrTmuxServerGenerationMismatch;
  }
  return {};
}

// ---- read loop ----

void Session::readLoop(int fd) {
  readLoopOutputState state;
  std::string buf(kReadBufferSize, '\0');
  std::string line;
  const int timeout_ms = static_cast<int>(std::max<int64_t>(1, readLoopPollInterval_.Milliseconds()));
  base::Error read_err;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (readLoopStopping()) {
        readLoopDone_.Fire();
        return;
      }
      continue;
    }
    if (ready < 0) {
      read_err = base::SyscallErr("poll", errno);
      break;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_err = base::PathErr("read", "|0", errno);
      break;
    }
    if (n == 0) {
      read_err = ErrEndOfInput;
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      handleReadLoopLineWithOutputState(line, state);
      line.clear();
    }
  }
  if (!line.empty()) handleReadLoopLineWithOutputState(line, state);
  if (!readLoopStopping()) failPending(read_err);
  readLoopDone_.Fire();
}

void Session::handleReadLoopLineWithOutputState(const std::string& line, readLoopOutputState& state) {
  readLoopLineResult result;
  if (isOutputLine(line)) {
    result = handleOutputLine(line, state);
  } else {
    {
      std::lock_guard lock(mu_);
      result = handleReadLoopLineLocked(line);
    }
    state.removePaneScanners(result.removedPaneIDs);
  }
  dispatchReadLoopLineResult(line, result);
}

void Session::dispatchReadLoopLineResult(const std::string& line, readLoopLineResult& r) {
  if (r.logLine && logNotification_) logNotification_(sessionID_, line);
  if (r.deliverRefresh && r.refreshCallback) r.refreshCallback(r.refresh);
  if (r.deliverBell && r.bellCallback) r.bellCallback(r.bell);
  if (r.terminalNotificationCallback) {
    for (const TerminalNotificationEvent& ev : r.terminalNotifications) r.terminalNotificationCallback(ev);
  }
  if (r.programStatusChange && r.programStatusCallback) r.programStatusCallback(*r.programStatusChange);
}

readLoopLineResult Session::handleReadLoopLineLocked(const std::string& line) {
  if (line.starts_with("%begin ")) {
    if (pending_ && !active_) {
      active_ = std::move(pending_);
      active_->blockStart = active_->lines.size();
    }
    return {};
  }
  if (line.starts_with("%end ")) {
    if (!active_) {
      markReadyLocked();  // the block of the attach command itself
    } else if (!active_->endMarker.empty() && !active_->endMarkerSeen) {
      // The conditional's commands print blocks of their own; wait for the
      // one that carries the marker.
      pending_ = std::move(active_);
    } else {
      logCommand("", active_->redacted ? applog::kRedactedContent : std::string_view(joinLines(active_->lines)));
      active_->done.Fire();
      active_.reset();
    }
    return {};
  }
  if (line.starts_with("%error ")) {
    if (active_) {
      std::string message = trimmed(joinLines(active_->lines, active_->blockStart));
      if (message.empty()) message = kCommandFailed;
      active_->err = base::New(message);
      logCommand("", "ERROR: " + std::string(active_->redacted ? applog::kRedactedContent : message));
      active_->done.Fire();
      active_.reset();
    }
    return {};
  }
  if (line.starts_with("%subscription-changed ")) return handleSubscriptionChangedLocked(line);
  if (isControlNotificationLine(line)) return handleNotificationLocked(line);
  if (active_) {
    if (!active_->endMarker.empty() && line == active_->endMarker) {
      active_->endMarkerSeen = true;
    } else {
      active_->lines.push_back(line);
    }
  }
  return {};
}

namespace detail {

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

std::vector<std::string_view> fields(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace detail

}  // namespace corvanta::tmuxcontrol
