// Child processes: explicit environment, chosen standard streams, every other
// descriptor closed, optional own process group, bounded waits that kill the
// whole group, and output capture with a byte limit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace base::process {

// A child's environment: "NAME=value" entries in order. A name that occurs
// twice is seen by most programs with its first value.
class Env {
 public:
  Env() = default;
  explicit Env(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  // This process's environment, read under the lock Unsetenv holds.
  static Env Current();

  const std::vector<std::string>& entries() const { return entries_; }
  // The value of the first entry named `name`.
  std::optional<std::string> Get(std::string_view name) const;
  // Replaces the first entry named `name` in place and drops any later ones;
  // appends when there is none.
  void Set(std::string_view name, std::string_view value);
  // Removes every entry named `name`.
  void Remove(std::string_view name);
  // Removes every entry whose name starts with `prefix`.
  void RemovePrefix(std::string_view prefix);
  // Keeps one entry per name, the last one given, at the place of the first:
  // for lists built by appending overrides.
  void Dedup();

 private:
  std::vector<std::string> entries_;
};

// Removes `name` from this process's environment. The one way to unset a
// variable while other threads run: it holds the lock Env::Current reads
// under. Fails ("unsetenv: invalid argument") for an empty name or one
// holding "=".
Error Unsetenv(const std::string& name);

// Sets this process's allocator policy for a long-running server; call it
// first thing in main, before any thread starts. Freed heap is kept for reuse
// up to 32 MiB per arena instead of going back to the system at 128 KiB, and
// blocks under 4 MiB come from the heap instead of mappings of their own:
// otherwise every buffer of a busy stream lands on fresh pages, whose faults
// (and the shootdowns of the pages given back) cost more than the copying.
void TuneAllocator();

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind { kNull, kPipe, kFd, kStdout };
  // /dev/null.
  static Stdio Null() { return Stdio(Kind::kNull, -1); }
  // A pipe whose other end the Process holds.
  static Stdio Pipe() { return Stdio(Kind::kPipe, -1); }
  // A descriptor of the caller, duplicated into the child; the caller keeps it.
  static Stdio Fd(int fd) { return Stdio(Kind::kFd, fd); }
  // For standard error: wherever standard output goes (one pipe for both).
  static Stdio Stdout() { return Stdio(Kind::kStdout, -1); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct Options {
  // The program: a path when it holds a "/", else a name looked up in this
  // process's PATH. Empty means argv[0]; when set, argv[0] reaches the
  // program as given (a login shell's "-zsh").
  std::string path;
  // The arguments, argv[0] first.
  std::vector<std::string> argv;
  // The child's whole environment (nothing is inherited implicitly).
  Env env;
  // Working directory; empty keeps this process's.
  std::string dir;
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  // The child leads a new process group, so a kill reaches everything it started.
  bool new_process_group = false;
  // The child leads a new session (and so a new process group).
  bool new_session = false;
  // With new_session: the terminal on standard input becomes the session's
  // controlling terminal.
  bool controlling_terminal = false;
  // On timeout or cancellation: SIGTERM first and SIGKILL after this long
  // (timed on the waiting context's clock); zero sends SIGKILL at once.
  Duration kill_grace;
};

// How a child ended, when not with status 0: "exit status 1",
// "signal: killed", "signal: terminated". When the wait killed the child
// (timeout or cancellation) the reason is its cause, so Is(err,
// context-error) holds.
class ExitError : public ErrorNode {
 public:
  ExitError(int code, int signal, bool core_dumped, Error reason)
      : code_(code), signal_(signal), core_dumped_(core_dumped), reason_(std::move(reason)) {}
  // The exit status; -1 when a signal ended the child.
  int code() const { return code_; }
  // The signal that ended the child; 0 when it exited.
  int signal() const { return signal_; }
  bool core_dumped() const { return core_dumped_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override;

 private:
  int code_, signal_;
  bool core_dumped_;
  Error reason_;
};

// `exec: "<name>": <cause>`, for programs that cannot be found or run.
class ExecError : public ErrorNode {
 public:
  ExecError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  const std::string& name() const { return name_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string name_;
  Error cause_;
};

extern const Error& ErrNotFound;      // "executable file not found in $PATH"
extern const Error& ErrDot;           // "cannot run executable found relative to current directory"
extern const Error& ErrWaitDone;      // "exec: Wait was already called"
extern const Error& ErrNoCommand;     // "exec: no command"
extern const Error& ErrProcessDone;   // "os: process already finished"

// The path of the executable `name` in the ':'-separated directory list
// `path_list` (a name holding "/" is checked as it is). A match in a
// relative directory is refused with ErrDot.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// As above with this process's PATH.
Result<std::string> LookPath(std::string_view name);

struct Captured;

// A started child. Destroying a Process that was neither waited for nor
// released kills it (with its group) and collects it.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  pid_t pid() const;
  // This side of the pipes; -1 for streams that are not pipes. Owned by the Process.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // Closes this side of the standard input pipe, so the child reads end of file.
  void CloseStdin();

  // Sends `sig` to the child, or to its whole group when it leads one.
  Error SendSignal(int sig);

  // Waits until the child ends. When `ctx` ends or `timeout` (if positive,
  // on the context's clock) passes first, the child and its group are killed (see kill_grace) and
  // then collected. Null for exit status 0, else an ExitError.
  Error Wait(const Context& ctx, Duration timeout = Duration());

  // Forgets the child: it keeps running and is never collected by this Process.
  void Release();

  struct State;

 private:
  friend Result<Process> Start(Options options);
  friend Captured Capture(const Context& ctx, Options options, Duration timeout, size_t limit);
  explicit Process(std::unique_ptr<State> state);
  // Wait, also reading the pipes into `capture` (at most `limit` bytes each).
  Error WaitImpl(const Context& ctx, Duration timeout, Captured* capture, size_t limit);
  std::unique_ptr<State> state_;
};

// Starts a child. Start failures read "fork/exec <path>: <reason>" (or
// "chdir <dir>: <reason>"), or are ExecErrors from the PATH lookup.
Result<Process> Start(Options options);

// What Capture collected.
struct Captured {
  std::string out, err;  // the first `limit` bytes of each stream
  bool out_truncated = false, err_truncated = false;
  Error error;  // start failure, ExitError, or null
};

// Starts the child unless `ctx` has already ended, collects each output
// stream set to Stdio::Pipe() (a standard input pipe is closed at once),
// keeping at most `limit` bytes per stream while reading on so the child
// never blocks, and waits as Process::Wait does. Output that outlives the
// child (a descendant holding the pipe) is read until the context or the
// timeout ends.
Captured Capture(const Context& ctx, Options options, Duration timeout, size_t limit);

}  // namespace base::process
