// Full-screen terminal clients of outside terminal programs run in a PTY:
// starting them, the process interface they are driven through, bounded
// writes, and detection of complete synchronized-output frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/ptyproc/history.h"

namespace corvanta::fullclient {

inline const base::Error& ErrColsRows = base::Sentinel("cols and rows must be greater than 0");
inline const base::Error& ErrStartupExceedsLimit = base::Sentinel("startup output exceeds limit");
inline const base::Error& ErrClientExited = base::Sentinel("client exited before synchronized frame");
// A write call that wrote nothing and reported nothing.
inline const base::Error& ErrShortWrite = base::Sentinel("short write");

// Synchronized-output mode switches.
inline constexpr std::string_view SyncBegin = "\x1b[?2026h";
inline constexpr std::string_view SyncEnd = "\x1b[?2026l";

struct Spec {
  std::vector<std::string> Args;  // after the program path
  // The complete environment; empty inherits the server's.
  std::vector<std::string> Env;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Releases the PTY master; only the first call reports an error.
  virtual base::Error Close() = 0;
  // SIGKILL; no error when the process already finished.
  virtual base::Error Kill() = 0;
  // Output; 0 at its end.
  virtual base::Result<size_t> Read(char* buf, size_t len) = 0;
  virtual base::Error Resize(uint16_t cols, uint16_t rows) = 0;
  // Waits for the exit; its exit error.
  virtual base::Error Wait() = 0;
  // Writes input; *written is how much got through.
  virtual base::Error Write(std::string_view data, size_t* written) = 0;
};

// Optional: a process whose writes can carry a deadline (nullopt clears it).
class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  virtual void SetWriteDeadline(std::optional<base::Time> deadline) = 0;
};

class WindowChangeSignaler {
 public:
  virtual ~WindowChangeSignaler() = default;
  // SIGWINCH to the process.
  virtual base::Error SignalWindowChange() = 0;
};

// Starts `path` in a new PTY of spec.Rows × spec.Cols that is its
// controlling terminal and standard streams; killed when `ctx` ends.
base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx, const std::string& path, const Spec& spec);

// Writes all of `data` within `timeout` (or the context's earlier deadline).
base::Error Write(const base::Context& ctx, Process& process, std::string_view data, base::Duration timeout);

// Matches synchronized frames byte by byte. The zero value is ready.
class frameScanner {
 public:
  // True when a frame closed with this byte.
  bool feed(uint8_t b);

 private:
  size_t beginMatch = 0;
  size_t endMatch = 0;
  bool frameOpen = false;
};

struct StartupAppend {
  std::string Staged;  // everything through the first complete frame
  std::string Rest;    // the input after it
  bool Complete = false;
  base::Error Err;
};

// Stages a fresh client's first output until its first complete frame.
class Startup {
 public:
  StartupAppend Append(std::string_view data, int64_t limit);

 private:
  std::string data;
  frameScanner scanner;
};

// Waits until the history holds a complete synchronized frame after `seq`.
base::Error WaitForSynchronizedFrame(const base::Context& ctx, ptyproc::OutputHistory& history, uint64_t seq);

}  // namespace corvanta::fullclient
