#include "server/internal/repaintcapture/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/sync/select.h"

namespace corvanta::repaintcapture {

namespace {
constexpr int64_t kMaxPendingSequence = 256;
}  // namespace

struct Router::capture {
  std::shared_ptr<Matcher> matcher;
  Identity identity;
  int64_t limit = kMaxFrameBytes;
  bool begun = false;
  int64_t arm = 0;
  int64_t start = -1;
  int64_t base = 0;
  std::string window;
  base::Error err;
  Snapshot snapshot;
  base::Signal done;
};

Router::Router(Appender append) : appendFn_(std::move(append)) {
  if (!appendFn_) {
    std::fprintf(stderr, "repaintcapture.NewRouter: appendFn is required\n");
    std::abort();
  }
}

void Router::remember(const Token& t) {
  last_ = t;
  hasLast_ = true;
}

void Router::finishLocked(std::shared_ptr<capture> c, Snapshot snapshot, base::Error err) {
  if (active_ == c) active_.reset();
  c->snapshot = err ? Snapshot() : std::move(snapshot);
  c->err = err;
  std::string().swap(c->window);
  c->done.Fire();
}

void Router::abandon(const std::shared_ptr<capture>& c, base::Error err) {
  std::lock_guard lock(mu_);
  if (active_ == c) finishLocked(c, Snapshot(), std::move(err));
}

void Router::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(mu_);
  if (!active_) {
    tokenizer_.Feed(data, [this](const Token& t) { remember(t); });
    appendFn_(data);
    return;
  }
  std::shared_ptr<capture> c = active_;
  const int64_t write_start = tokenizer_.Offset();
  int64_t frame_end = -1;
  tokenizer_.Feed(data, [&](const Token& t) {
    if (frame_end >= 0 || c->err || (!c->begun && t.Start < c->arm)) {
      remember(t);
      return;
    }
    if (!c->begun) {
      c->begun = true;
      // A copy, so the matcher cannot change the router's last token.
      Token previous = last_;
      c->matcher->Begin(hasLast_ ? &previous : nullptr);
    }
    remember(t);
    MatchStep step = c->matcher->Next(t);
    if (step.Err) {
      c->err = step.Err;
      return;
    }
    c->start = step.Start;
    if (step.Complete) frame_end = t.End;
  });

  if (c->err) {
    appendFn_(data);
    finishLocked(c, Snapshot(), c->err);
    return;
  }
  if (frame_end < 0) {
    c->window.append(data);
    int64_t keep = tokenizer_.Offset();
    if (c->start >= 0) {
      keep = c->start;
    } else if (int64_t pending = tokenizer_.PendingStart();
               pending >= 0 && tokenizer_.Offset() - pending <= kMaxPendingSequence) {
      keep = pending;  // a sequence still open at the end of the write
    }
    if (c->base < keep) {
      const auto drop = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(c->window.size()), keep - c->base));
      c->window.erase(0, drop);
      c->base += static_cast<int64_t>(drop);
    }
    appendFn_(data);
    if (c->start >= 0 && static_cast<int64_t>(c->window.size()) > c->limit) {
      finishLocked(c, Snapshot(), ErrFrameExceedsLimit);
    }
    return;
  }

  const std::string_view head = data.substr(0, static_cast<size_t>(frame_end - write_start));
  const std::string_view rest = data.substr(head.size());
  c->window.append(head);
  base::Error err;
  std::string frame;
  const int64_t window_end = c->base + static_cast<int64_t>(c->window.size());
  if (c->start < c->base || window_end < frame_end || c->start >= frame_end) {
    err = ErrFrameAmbiguous;
  } else if (frame_end - c->start > c->limit) {
    err = ErrFrameExceedsLimit;
  } else {
    frame = c->window.substr(static_cast<size_t>(c->start - c->base), static_cast<size_t>(frame_end - c->start));
  }
  const uint64_t seq = appendFn_(head);
  if (!rest.empty()) appendFn_(rest);
  if (!err && seq == 0) err = ErrOutputClosed;
  finishLocked(c, Snapshot(std::move(frame), c->identity, seq), err);
}

base::Result<Snapshot> Router::Capture(const base::Context& ctx, std::shared_ptr<Matcher> matcher, Identity identity,
                                       int64_t limit, const std::function<base::Error()>& request) {
  if (!matcher) return ErrCaptureUnsupported;
  if (!slot_.Send(1, ctx)) return ctx.Err();
  struct Release {
    base::Chan<int> slot;
    ~Release() { slot.TryRecv(); }
  } release{slot_};

  auto c = std::make_shared<capture>();
  c->matcher = std::move(matcher);
  c->identity = std::move(identity);
  c->limit = limit >= 1 && limit <= kMaxFrameBytes ? limit : kMaxFrameBytes;
  {
    std::lock_guard lock(mu_);
    if (closedErr_) return closedErr_;
    c->arm = c->base = tokenizer_.Offset();
    active_ = c;
  }
  if (request) {
    if (base::Error err = request()) {
      abandon(c, err);
      return err;
    }
  }
  base::Select({base::SignalCase(c->done), base::SignalCase(ctx.Done())});
  if (c->done.Fired()) {
    std::lock_guard lock(mu_);
    if (c->err) return c->err;
    return c->snapshot;
  }
  base::Error err = ctx.Err();
  abandon(c, err);
  return err;
}

void Router::Invalidate(base::Error err) {
  std::lock_guard lock(mu_);
  if (active_) finishLocked(active_, Snapshot(), err ? err : ErrCaptureInvalidated);
}

void Router::Restart() {
  std::lock_guard lock(mu_);
  tokenizer_.Restart();
  last_ = Token{};
  hasLast_ = false;
  if (active_) finishLocked(active_, Snapshot(), ErrCaptureInvalidated);
}

void Router::Close() {
  std::lock_guard lock(mu_);
  closedErr_ = ErrOutputClosed;
  if (active_) finishLocked(active_, Snapshot(), closedErr_);
}

}  // namespace corvanta::repaintcapture
