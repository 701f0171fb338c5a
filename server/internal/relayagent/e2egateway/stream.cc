// Streaming logical HTTP: responses sent as a head, body pieces of at most
// 64 KiB and an end frame; and request bodies fed piece by piece from
// HTTP_REQUEST_BODY frames through a queue of eight and a synchronous pipe.
#include <algorithm>

#include "base/sync/defer.h"
#include "base/sync/timer.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/relayagent/e2egateway/http.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent::e2egateway {

using detail::httpHandlerJob;
using detail::httpRequestStream;
using e2eproto::E2ELogicalMetadata;

namespace detail {

bool httpRequestStream::beginProducer() {
  std::lock_guard lock(producerMu);
  if (closing) return false;
  ++producers;
  return true;
}

void httpRequestStream::endProducer() {
  bool idle;
  {
    std::lock_guard lock(producerMu);
    idle = --producers == 0 && closing;
  }
  if (idle) producersIdle.Fire();
}

void httpRequestStream::closeWithError(const base::Error& err) {
  std::call_once(closeOnce, [&] { writer.CloseWithError(err); });
}

std::pair<std::shared_ptr<httpRequestStream>, bool> httpRequestRegistry::add(uint64_t id,
                                                                            std::shared_ptr<httpRequestStream> s) {
  std::lock_guard lock(mu_);
  return requests_.add(id, std::move(s));
}

std::shared_ptr<httpRequestStream> httpRequestRegistry::get(uint64_t id) {
  std::lock_guard lock(mu_);
  return requests_.get(id);
}

std::shared_ptr<httpRequestStream> httpRequestRegistry::remove(uint64_t id, const httpRequestStream* expected) {
  std::lock_guard lock(mu_);
  return requests_.remove(id, expected);
}

std::vector<std::pair<uint64_t, std::shared_ptr<httpRequestStream>>> httpRequestRegistry::closeAndSnapshot() {
  std::lock_guard lock(mu_);
  return requests_.closeAndSnapshot();
}

// Sends a response as it is written, every byte charged through the job.
class httpStreamResponseWriter final : public netadapter::ResponseWriter,
                                       public netadapter::Flusher,
                                       public netadapter::ResponseBufferReserver {
 public:
  httpStreamResponseWriter(base::Context ctx, Session& session, httpHandlerJob* job, uint64_t stream_id,
                           std::string id, outboundQueue out, int64_t max_bytes)
      : ctx_(std::move(ctx)),
        session_(session),
        job_(job),
        streamID_(stream_id),
        id_(std::move(id)),
        out_(out),
        maxBytes_(max_bytes) {}
  ~httpStreamResponseWriter() override { releaseHeaderBudget(); }

  netadapter::Header& header() override { return header_; }
  void WriteHeader(int status) override { (void)writeHeader(status); }
  base::Error Flush() override {
    (void)writeHeader(200);
    return {};
  }

  base::Error Write(std::string_view data) override {
    if (base::Error e = ctx_.Err()) {
      setErr(e);
      return e;
    }
    if (base::Error e = writeHeader(200)) return e;
    if (data.empty()) return {};
    if (maxBytes_ > 0 && maxBytes_ - writtenBytes_ < static_cast<int64_t>(data.size())) {
      setErr(ErrResponseTooLarge);
      return err();
    }
    for (size_t off = 0; off < data.size(); off += kHTTPChunkBytes) {
      const std::string_view piece = data.substr(off, kHTTPChunkBytes);
      if (base::Error e = writeChunk(piece)) return e;
      writtenBytes_ += static_cast<int64_t>(piece.size());
    }
    return {};
  }

  base::Result<std::function<void()>> ReserveResponseBuffer(int64_t n) override {
    if (base::Error e = ctx_.Err()) {
      setErr(e);
      return e;
    }
    if (n < 0 || (maxBytes_ > 0 && n > maxBytes_ - writtenBytes_)) {
      setErr(ErrResponseTooLarge);
      return err();
    }
    if (n == 0) return std::function<void()>([] {});
    ProcessBudget& budget = session_.resources()->budget();
    if (n > kProcessBufferedBytes || !budget.TryAddBytes(n)) {
      setErr(ErrBackpressure);
      return err();
    }
    auto once = std::make_shared<std::once_flag>();
    return std::function<void()>([&budget, n, once] { std::call_once(*once, [&] { budget.SubBytes(n); }); });
  }

  // Sends the head unless it was attempted; the sticky error otherwise.
  base::Error writeHeader(int status) {
    if (base::Error e = ctx_.Err()) {
      setErr(e);
      return e;
    }
    netadapter::Header copy;
    {
      std::lock_guard lock(mu_);
      if (wrote_) return writeErr_;
      wrote_ = true;
      const int64_t e = headerSizeEstimate(header_);
      if (e > kHTTPMaxHeaderEstimate) return setErrLocked(ErrResponseTooLarge);
      if (job_ == nullptr || !job_->reserveBytes(3 * e)) return setErrLocked(ErrBackpressure);
      headerReserved_ = 3 * e;
      copy = header_;
    }
    E2ELogicalMetadata head;
    head.Type = e2eproto::E2ELogicalType::kHTTPResponse;
    head.Id = id_;
    head.Status = status == 0 ? 200 : status;
    head.Headers = logicalHeaders(copy);
    head.Stream = true;
    int64_t moved;
    {
      std::lock_guard lock(mu_);
      moved = job_->transferBytes(headerReserved_);
      if (moved < headerReserved_) return setErrLocked(ErrBackpressure);
      headerReserved_ = 0;
    }
    base::Error err = session_.enqueueLogicalKindQueueWaitAfterWrite(
        ctx_, out_, e2eproto::kKindLogical, streamID_, kHTTPFrameWait, moved, nullptr, head, std::nullopt, base::Time());
    if (err) setErr(err);
    return err;
  }

  void releaseHeaderBudget() {
    int64_t held;
    {
      std::lock_guard lock(mu_);
      held = std::exchange(headerReserved_, 0);
    }
    if (held > 0 && job_ != nullptr) job_->releaseBytes(held);
  }

  base::Error err() const {
    std::lock_guard lock(mu_);
    return writeErr_;
  }

 private:
  base::Error writeChunk(std::string_view piece) {
    if (base::Error e = ctx_.Err()) {
      setErr(e);
      return e;
    }
    const auto n = static_cast<int64_t>(piece.size());
    if (job_ == nullptr || !job_->reserveBytes(n)) {
      setErr(ErrBackpressure);
      return err();
    }
    E2ELogicalMetadata md;
    md.Type = e2eproto::E2ELogicalType::kHTTPResponseBody;
    md.Id = id_;
    md.Stream = true;
    const int64_t moved = job_->transferBytes(n);
    if (moved != n) {
      job_->releaseBytes(n);
      setErr(ErrBackpressure);
      return err();
    }
    base::Error e = session_.enqueueLogicalKindQueueWaitAfterWrite(ctx_, out_, e2eproto::kKindLogical, streamID_,
                                                                   kHTTPFrameWait, moved, nullptr, md, piece,
                                                                   base::Time());
    if (e) setErr(e);
    return e;
  }
  void setErr(const base::Error& e) {
    std::lock_guard lock(mu_);
    (void)setErrLocked(e);
  }
  base::Error setErrLocked(const base::Error& e) {
    if (!writeErr_) writeErr_ = e;
    return writeErr_;
  }

  const base::Context ctx_;
  Session& session_;
  httpHandlerJob* const job_;
  const uint64_t streamID_;
  const std::string id_;
  const outboundQueue out_;
  netadapter::Header header_;
  mutable std::mutex mu_;
  bool wrote_ = false;         // guarded by mu_
  base::Error writeErr_;       // guarded by mu_
  int64_t headerReserved_ = 0;  // guarded by mu_
  const int64_t maxBytes_;
  int64_t writtenBytes_ = 0;  // the writing task's only
};

}  // namespace detail

base::Error Session::handleStreamingHTTP(const netadapter::Request& r, uint64_t stream_id,
                                         const E2ELogicalMetadata& md, const std::shared_ptr<httpHandlerJob>& job) {
  const detail::outboundQueue queue = detail::isFileDownloadLogicalHTTPStream(md) ? detail::outboundQueue::kDownload
                                                                                   : detail::outboundQueue::kNormal;
  detail::httpStreamResponseWriter w(r.ctx, *this, job.get(), stream_id, md.Id, queue,
                                     detail::boundedHTTPResponseLimit(md));
  if (base::Error err = r.ctx.Err()) return err;
  netadapter::Request marked = httpcommon::WithE2ETunnelRequest(r);
  handler_->ServeHTTP(w, marked);
  if (base::Error err = r.ctx.Err()) return err;
  if (base::Error err = w.err()) return err;
  if (base::Error err = w.writeHeader(200)) return err;
  if (base::Error err = r.ctx.Err()) return err;
  E2ELogicalMetadata end;
  end.Type = e2eproto::E2ELogicalType::kHTTPResponse;
  end.Id = md.Id;
  end.Stream = true;
  return enqueueLogicalKindQueueWaitAfterWrite(r.ctx, queue, e2eproto::kKindControl, stream_id, kHTTPFrameWait, 0,
                                               nullptr, end, std::nullopt, base::Time());
}

bool Session::setHTTPRequest(uint64_t stream_id, const std::shared_ptr<httpRequestStream>& stream) {
  std::shared_ptr<httpRequestStream> replaced;
  {
    std::lock_guard lock(mu_);
    if (businessAdmissionClosedLocked()) return false;
    auto [old, accepted] = httpRequests_.add(stream_id, stream);
    if (!accepted) return false;
    replaced = std::move(old);
  }
  if (replaced) teardownHTTPRequest(stream_id, replaced, base::ErrClosedPipe);
  return true;
}

void Session::deleteHTTPRequest(uint64_t stream_id) {
  if (std::shared_ptr<httpRequestStream> s = httpRequests_.remove(stream_id, nullptr)) {
    teardownHTTPRequest(stream_id, s, base::ErrClosedPipe);
  }
}

void Session::teardownHTTPRequest(uint64_t stream_id, const std::shared_ptr<httpRequestStream>& s,
                                  const base::Error& err) {
  std::call_once(s->teardownOnce, [&] {
    (void)httpRequests_.remove(stream_id, s.get());
    bool idle;
    {
      std::lock_guard lock(s->producerMu);
      s->closing = true;
      idle = s->producers == 0;
      s->done.Fire();
    }
    if (idle) s->producersIdle.Fire();
    s->producersIdle.Wait();
    s->closeWithError(err);
    while (auto c = s->chunks.TryRecv()) releaseBufferedBytes((*c)->reservedBytes);
  });
}

bool Session::startHTTPBodyDrain(const base::Context& ctx, uint64_t stream_id,
                                 const std::shared_ptr<httpRequestStream>& s) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  return !base::Go(drains_, "e2e-http-body", [this, ctx, stream_id, s] { drainHTTPBody(ctx, stream_id, s); });
}

void Session::drainHTTPBody(const base::Context& ctx, uint64_t stream_id, const std::shared_ptr<httpRequestStream>& s) {
  for (;;) {
    std::optional<std::shared_ptr<detail::httpRequestBodyChunk>> got;
    const int chosen = base::Select({base::SignalCase(ctx.Done()), base::SignalCase(closed_),
                                     base::SignalCase(s->done), s->chunks.RecvCase(&got)});
    if (chosen == 0) {
      teardownHTTPRequest(stream_id, s, ctx.Err());
      return;
    }
    if (chosen != 3 || !got) {
      teardownHTTPRequest(stream_id, s, base::ErrClosedPipe);
      return;
    }
    const detail::httpRequestBodyChunk& c = **got;
    if (!c.body.empty()) {
      base::Result<size_t> wrote = s->writer.Write(c.body);
      if (!wrote) {
        releaseBufferedBytes(c.reservedBytes);
        teardownHTTPRequest(stream_id, s, wrote.error());
        return;
      }
    }
    releaseBufferedBytes(c.reservedBytes);
    if (c.final) {
      teardownHTTPRequest(stream_id, s, base::Error());
      return;
    }
  }
}

base::Error Session::handleHTTPBody(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                                    std::optional<std::string_view> body, base::Time deadline) {
  auto [go_on, refused] = requireAuthed(ctx, stream_id, md.Type);
  if (!go_on) return refused;
  std::shared_ptr<httpRequestStream> s = httpRequests_.get(stream_id);
  if (!s || !s->beginProducer()) return {};
  bool producing = true;
  base::Defer end_producer{[&] {
    if (producing) s->endProducer();
  }};
  const auto n = static_cast<int64_t>(body ? body->size() : 0);
  if (!reserveBufferedBytes(n)) return ErrBackpressure;
  auto chunk = std::make_shared<detail::httpRequestBodyChunk>();
  chunk->body = body.value_or("");
  chunk->final = !md.Stream;
  chunk->reservedBytes = n;
  int chosen = base::TrySelect({s->chunks.SendCase(chunk), base::SignalCase(ctx.Done()),
                                base::SignalCase(closed_), base::SignalCase(s->done)});
  if (chosen < 0) {
    const base::Duration w = detail::effectiveWait(clock(), kHTTPFrameWait, deadline);
    if (w > base::Duration()) {
      base::Timer timer = base::NewTimer(clock(), w);
      chosen = base::Select({s->chunks.SendCase(chunk), base::SignalCase(ctx.Done()), base::SignalCase(closed_),
                             base::SignalCase(s->done), timer.C().RecvCase()});
      (void)timer.Stop();
    } else {
      chosen = 4;
    }
  }
  switch (chosen) {
    case 0:
      return {};
    case 1:
      releaseBufferedBytes(n);
      return ctx.Err();
    case 2:
      releaseBufferedBytes(n);
      return base::ErrEOF;
    case 3:
      releaseBufferedBytes(n);
      return {};
    default:
      // The handler does not read: only this request's body ends.
      releaseBufferedBytes(n);
      s->endProducer();
      producing = false;
      teardownHTTPRequest(stream_id, s, ErrHTTPBodySlotTimeout);
      return {};
  }
}

}  // namespace corvanta::relayagent::e2egateway
