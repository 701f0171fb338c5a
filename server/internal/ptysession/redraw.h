// Recognition of tmux's full-redraw output, and the recovery of a tmux
// client whose output tmux discards while a redraw is being captured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/repaintcapture/router.h"

namespace corvanta::ptysession {

bool tmuxSGR0(const repaintcapture::Token& t);
bool tmuxCursorHome(const repaintcapture::Token& t);
bool tmuxTerminalClear(const repaintcapture::Token& t, bool prev_home);
bool tmuxPrefixPredecessorOK(const repaintcapture::Token& t);
bool tmuxOrphanSourceSignature(const repaintcapture::Token& t);

// Finds tmux's redraw: an attribute reset, mode and cursor-style commands, a
// cursor home and the full-screen scroll region "1;<rows>", then drawing up
// to the end of a synchronized update.
class tmuxRedrawMatcher : public repaintcapture::Matcher {
 public:
  explicit tmuxRedrawMatcher(uint16_t rows);
  void Begin(const repaintcapture::Token* previous) override;
  repaintcapture::MatchStep Next(const repaintcapture::Token& t) override;
  bool Anchored() const { return anchored_.load(); }
  // The client is about to be suspended and resumed: drop everything until
  // the terminal clear that opens its fresh redraw.
  void ExpectRestart() { restart_.store(true); }

 private:
  enum tmuxRedrawPhase : uint8_t { phasePrefix = 0, phaseAnchored = 1, phaseSync = 2 };
  base::Result<bool> advancePrefix(const repaintcapture::Token& t, bool prev_ok);

  std::string rows_;
  tmuxRedrawPhase phase_ = phasePrefix;
  std::atomic<bool> anchored_{false};
  std::atomic<bool> restart_{false};
  bool awaitingRestart_ = false;
  bool prevHome_ = false;
  bool prevOK_ = false;
  bool run_ = false;
  int64_t runStart_ = 0;
  bool runPrevOK_ = false;
  bool runSGR0_ = false;
  bool runHome_ = false;
  int64_t frameStart_ = -1;
  bool content_ = false;
  int depth_ = 0;
};

struct tmuxFloodTiming {
  base::Duration checkDelay = 100 * base::Millisecond;
  base::Duration discardWindow = 150 * base::Millisecond;
  base::Duration resumeDelay = 20 * base::Millisecond;
  base::Duration commandTimeout = 500 * base::Millisecond;
};

struct tmuxFloodWatch {
  base::Signal stop;
  base::Signal done;
  // Stops the watch and waits for its task.
  void end() const;
};

// False when the context ends or the watch is stopped before `d` passes.
bool waitTmuxFlood(const base::Context& ctx, const base::Signal& stop, const base::Clock& clock, base::Duration d);

struct tmuxFloodRecovery {
  std::string target;
  int pid = 0;
  std::shared_ptr<TmuxClientPort> client;
  std::function<base::Error()> resume;
  tmuxFloodTiming timing;
  int remaining = 3;
  const base::Clock* clock = nullptr;

  // Starts watching the client; the recovery must outlive the watch.
  tmuxFloodWatch watch(const base::Context& ctx, std::shared_ptr<tmuxRedrawMatcher> matcher);
  void run(const base::Context& ctx, const base::Signal& stop, tmuxRedrawMatcher& matcher);
  base::Result<TmuxClient> lookup(const base::Context& ctx);
  void restart(const base::Context& ctx, tmuxRedrawMatcher& matcher, const TmuxClient& c);
};

}  // namespace corvanta::ptysession
