#include "server/internal/httpapi/v2/idle_body.h"

namespace corvanta::httpapi::v2::detail {

idleRequestBody::idleRequestBody(base::Context ctx, std::shared_ptr<netadapter::Body> body,
                                 netadapter::ReadDeadlineSetter* control, base::Duration timeout,
                                 base::Error timeout_err)
    : body_(std::move(body)),
      ctx_(std::move(ctx)),
      control_(control),
      timeout_(timeout > base::Duration(0) ? timeout : 30 * base::Second),
      timeoutErr_(std::move(timeout_err)) {}

idleRequestBody::~idleRequestBody() {
  std::lock_guard lock(mu_);
  timer_.Stop();
  if (stopCancel_) stopCancel_();
}

std::shared_ptr<idleRequestBody> newIdleRequestBody(const base::Context& ctx, std::shared_ptr<netadapter::Body> body,
                                                    netadapter::ResponseWriter& w, base::Duration timeout,
                                                    base::Error timeout_err) {
  auto guard = std::make_shared<idleRequestBody>(ctx, std::move(body),
                                                 netadapter::FindCapability<netadapter::ReadDeadlineSetter>(w),
                                                 timeout, std::move(timeout_err));
  guard->start();
  return guard;
}

void idleRequestBody::armLocked(base::Duration after) {
  timer_.Stop();
  const base::Clock& clock = ctx_.clock();
  timer_ = clock.Schedule(clock.SteadyNow() + after, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->expire();
  });
}

void idleRequestBody::start() {
  {
    std::lock_guard lock(mu_);
    deadline_ = ctx_.clock().Now().Add(timeout_);
    armLocked(timeout_);
  }
  // Registered outside the lock: on a context that has ended already the
  // watcher runs at once, here.
  auto stop = base::AfterFunc(ctx_, [weak = weak_from_this(), ctx = ctx_] {
    if (auto self = weak.lock()) self->abort(ctx.Err());
  });
  std::lock_guard lock(mu_);
  stopCancel_ = std::move(stop);
}

void idleRequestBody::setReadDeadline(base::Time t) {
  if (control_) (void)control_->SetReadDeadline(t);
}

base::Error idleRequestBody::closeWrapped() {
  base::Error result;
  std::call_once(closeOnce_, [&] { result = body_->Close(); });
  return result;
}

void idleRequestBody::expire() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || terminalErr_) return;
    const base::Time now = ctx_.clock().Now();
    if (now.Before(deadline_)) {
      // Bytes came since the timer started: wait for the rest.
      armLocked(deadline_.Sub(now));
      return;
    }
    terminalErr_ = timeoutErr_;
    setReadDeadline(now);
  }
  (void)closeWrapped();
}

void idleRequestBody::abort(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || terminalErr_) return;
    terminalErr_ = err ? err : base::ErrCanceled;
    setReadDeadline(ctx_.clock().Now());
  }
  (void)closeWrapped();
}

base::Result<size_t> idleRequestBody::Read(std::span<char> buf) {
  if (base::Error err = ctx_.Err()) abort(err);
  {
    std::lock_guard lock(mu_);
    if (terminalErr_) return terminalErr_;
    setReadDeadline(deadline_);
  }
  base::Result<size_t> got = body_->Read(buf);
  base::Result<size_t> result = got;
  {
    std::lock_guard lock(mu_);
    if (terminalErr_) {
      result = terminalErr_;
    } else if (base::Error err = ctx_.Err()) {
      terminalErr_ = err;
      setReadDeadline(ctx_.clock().Now());
      result = err;
    } else if (!got.ok() && !closed_ && !ctx_.clock().Now().Before(deadline_)) {
      // The connection's deadline (the idle deadline) ended the read before
      // the idle timer ran: the same expiry.
      terminalErr_ = timeoutErr_;
      result = terminalErr_;
    } else if (got.ok() && *got > 0 && !closed_) {
      deadline_ = ctx_.clock().Now().Add(timeout_);
      armLocked(timeout_);
    }
  }
  if (!result.ok() || *result == 0) (void)Close();
  return result;
}

base::Error idleRequestBody::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.Stop();
    if (stopCancel_) {
      stopCancel_();
      stopCancel_ = nullptr;
    }
  }
  return closeWrapped();
}

scopedIdleBody::scopedIdleBody(netadapter::Request& r, netadapter::ResponseWriter& w, base::Duration timeout,
                               const base::Error& timeout_err) {
  if (!r.body) return;
  guard_ = newIdleRequestBody(r.ctx, r.body, w, timeout, timeout_err);
  r.body = guard_;
}

scopedIdleBody::~scopedIdleBody() {
  if (guard_) (void)guard_->Close();
}

}  // namespace corvanta::httpapi::v2::detail
