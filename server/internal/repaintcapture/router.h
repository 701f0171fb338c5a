// Cuts one complete full-screen redraw out of a terminal client's live
// output on its way into the output history, never holding the stream back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/repaintcapture/tokenizer.h"

namespace corvanta::repaintcapture {

inline const base::Error& ErrCaptureUnsupported = base::Sentinel("repaintcapture: full-screen redraw capture unsupported");
inline const base::Error& ErrFrameExceedsLimit = base::Sentinel("repaintcapture: redraw frame exceeds limit");
inline const base::Error& ErrFrameAmbiguous = base::Sentinel("repaintcapture: redraw frame boundary is ambiguous");
inline const base::Error& ErrOutputClosed = base::Sentinel("repaintcapture: output closed before redraw completed");
inline const base::Error& ErrCaptureInvalidated = base::Sentinel("repaintcapture: redraw capture invalidated");

inline constexpr int64_t kMaxFrameBytes = 4 * 1024 * 1024;

// What a snapshot shows.
struct Identity {
  std::string Target;
  uint64_t Generation = 0;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// One captured redraw; the zero snapshot for a failed capture.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::string data, Identity identity, uint64_t end_seq)
      : data_(std::move(data)), identity_(std::move(identity)), endSeq_(end_seq) {}
  std::string Bytes() const { return data_; }
  size_t Len() const { return data_.size(); }
  const Identity& GetIdentity() const { return identity_; }
  // Sequence number of the output chunk whose last byte ends the frame.
  uint64_t EndSeq() const { return endSeq_; }

 private:
  std::string data_;
  Identity identity_;
  uint64_t endSeq_ = 0;
};

struct MatchStep {
  int64_t Start = -1;  // frame start offset, -1 while none
  bool Complete = false;
  base::Error Err;
};

// Decides, token by token, where a backend's redraw frame starts and ends.
class Matcher {
 public:
  virtual ~Matcher() = default;
  // Once per capture, with the token seen just before the first one the
  // matcher gets (null when none).
  virtual void Begin(const Token* previous) = 0;
  virtual MatchStep Next(const Token& token) = 0;
};

// Stores a run of output as one chunk; its sequence number, or 0 when the
// output is closed.
using Appender = std::function<uint64_t(std::string_view)>;

class Router {
 public:
  // Aborts without an append function.
  explicit Router(Appender append);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Passes output through, whole and in order; a frame that ends inside the
  // write splits it in two at the frame's last byte. Holds the router lock,
  // so neither the appender nor a matcher may call back in.
  void Write(std::string_view data);
  // Arms a capture, calls `request` (may be null) to make the client redraw
  // and waits for the frame. `limit` outside 1..4 MiB means 4 MiB.
  base::Result<Snapshot> Capture(const base::Context& ctx, std::shared_ptr<Matcher> matcher, Identity identity,
                                 int64_t limit, const std::function<base::Error()>& request);
  // Ends the active capture with `err` (ErrCaptureInvalidated when null).
  void Invalidate(base::Error err);
  // The client process was restarted: the stream starts afresh.
  void Restart();
  // Later captures fail with ErrOutputClosed; output still passes through.
  void Close();

 private:
  struct capture;
  void remember(const Token& t);
  // Takes `c` by value: callers pass active_, which this clears.
  void finishLocked(std::shared_ptr<capture> c, Snapshot snapshot, base::Error err);
  void abandon(const std::shared_ptr<capture>& c, base::Error err);

  const Appender appendFn_;
  base::Chan<int> slot_{1};
  std::mutex mu_;
  Tokenizer tokenizer_;
  Token last_;
  bool hasLast_ = false;
  std::shared_ptr<capture> active_;
  base::Error closedErr_;
};

}  // namespace corvanta::repaintcapture
