// A request body that fails when no bytes arrive for a set time, for the
// routes that run without a request deadline. A read blocked on the network
// is ended by moving the connection's read deadline to now.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::httpapi::v2::detail {

class idleRequestBody final : public netadapter::Body, public std::enable_shared_from_this<idleRequestBody> {
 public:
  idleRequestBody(base::Context ctx, std::shared_ptr<netadapter::Body> body, netadapter::ReadDeadlineSetter* control,
                  base::Duration timeout, base::Error timeout_err);
  ~idleRequestBody() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  // Closes the wrapped body once; later calls return no error.
  base::Error Close() override;

 private:
  friend std::shared_ptr<idleRequestBody> newIdleRequestBody(const base::Context&, std::shared_ptr<netadapter::Body>,
                                                             netadapter::ResponseWriter&, base::Duration, base::Error);
  void start();
  void armLocked(base::Duration after);
  void expire();
  void abort(const base::Error& err);
  void setReadDeadline(base::Time t);
  base::Error closeWrapped();

  std::shared_ptr<netadapter::Body> body_;
  const base::Context ctx_;
  netadapter::ReadDeadlineSetter* const control_;  // null: deadlines cannot be moved
  const base::Duration timeout_;
  const base::Error timeoutErr_;
  std::mutex mu_;
  base::Alarm timer_;                 // guarded by mu_
  std::function<bool()> stopCancel_;  // guarded by mu_
  base::Time deadline_;               // guarded by mu_
  base::Error terminalErr_;           // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::once_flag closeOnce_;
};

// The guard over `body`; an idle time of zero or less means 30 seconds. The
// handler installs it as the request's body and closes it when it returns.
std::shared_ptr<idleRequestBody> newIdleRequestBody(const base::Context& ctx, std::shared_ptr<netadapter::Body> body,
                                                    netadapter::ResponseWriter& w, base::Duration timeout,
                                                    base::Error timeout_err);

// For a handler's lifetime: the guard installed over the request's body (when
// it has one), closed when the handler returns.
class scopedIdleBody {
 public:
  scopedIdleBody(netadapter::Request& r, netadapter::ResponseWriter& w, base::Duration timeout,
                 const base::Error& timeout_err);
  ~scopedIdleBody();
  scopedIdleBody(const scopedIdleBody&) = delete;
  scopedIdleBody& operator=(const scopedIdleBody&) = delete;

 private:
  std::shared_ptr<idleRequestBody> guard_;
};

}  // namespace corvanta::httpapi::v2::detail
