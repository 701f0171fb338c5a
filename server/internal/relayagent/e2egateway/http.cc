// Logical HTTP requests: classification, request building, handler jobs and
// the buffered response writer.
#include "server/internal/relayagent/e2egateway/http.h"

#include <algorithm>
#include <stdexcept>

#include "base/format/format.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/netadapter/header.h"
#include "server/internal/netadapter/requri.h"
#include "server/internal/relayagent/e2egateway/session.h"

namespace corvanta::relayagent::e2egateway {

using e2eproto::E2ELogicalMetadata;

namespace detail {

namespace {

std::string TrimmedUpper(std::string_view s) {
  std::string out(base::text::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

// The decoded and the escaped path of a path field that is an origin-form request URI.
struct parsedPath {
  std::string decoded, escaped;
};
std::optional<parsedPath> ParsePathField(std::string_view field) {
  const std::string_view target = base::text::TrimSpace(field);
  if (target.empty() || target[0] != '/') return std::nullopt;
  base::Result<netadapter::RequestURI> u = netadapter::ParseRequestURI(target);
  if (!u) return std::nullopt;
  return parsedPath{u->path, netadapter::EscapedPath(*u)};
}

// "/v3/api/dravik2/sessions/<one segment>/transcript" on the escaped path.
bool IsTranscriptPath(std::string_view escaped) {
  constexpr std::string_view kPrefix = "/v3/api/dravik2/sessions/";
  constexpr std::string_view kSuffix = "/transcript";
  if (escaped.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (escaped.substr(0, kPrefix.size()) != kPrefix) return false;
  if (escaped.substr(escaped.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view segment = escaped.substr(kPrefix.size(), escaped.size() - kPrefix.size() - kSuffix.size());
  return !segment.empty() && segment.find('/') == std::string_view::npos;
}

class memoryBody final : public netadapter::Body {
 public:
  explicit memoryBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Go-style request line checks over "METHOD SP target SP HTTP/1.0".
base::Result<netadapter::RequestURI> ParseRequestLine(std::string_view method, std::string_view target) {
  const std::string line = std::string(method) + " " + std::string(target) + " HTTP/1.0";
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return base::Errorf("malformed HTTP request %q", line);
  const std::string_view uri = std::string_view(line).substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = std::string_view(line).substr(sp2 + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool version_ok = proto == "HTTP/1.1" || proto == "HTTP/1.0" ||
                          (proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && digit(proto[5]) && proto[6] == '.' &&
                           digit(proto[7]));
  if (!version_ok) return base::Errorf("malformed HTTP version %q", proto);
  if (std::string_view(line).substr(0, sp1) == "CONNECT" && (uri.empty() || uri[0] != '/')) {
    base::Result<netadapter::RequestURI> u = netadapter::ParseRequestURI("http://" + std::string(uri));
    if (u) u->scheme.clear();
    return u;
  }
  return netadapter::ParseRequestURI(uri);
}

}  // namespace

bool isFileDownloadLogicalHTTPStream(const E2ELogicalMetadata& md) {
  return httpcommon::IsFileDownloadTarget(base::text::TrimSpace(md.Method), md.Path);
}

bool isAllowedLogicalHTTPStream(const E2ELogicalMetadata& md) {
  if (TrimmedUpper(md.Method) != "POST") return false;
  std::optional<parsedPath> p = ParsePathField(md.Path);
  return p && (p->decoded == "/v3/api/update" || p->decoded == "/v3/api/git/execute");
}

bool isGitExecuteLogicalHTTPStream(const E2ELogicalMetadata& md) {
  return isAllowedLogicalHTTPStream(md) && httpcommon::IsGitExecuteTarget(md.Path);
}

int64_t boundedHTTPResponseLimit(const E2ELogicalMetadata& md) {
  if (TrimmedUpper(md.Method) != "GET") return 0;
  std::optional<parsedPath> p = ParsePathField(md.Path);
  if (!p) return 0;
  if (p->decoded == "/v3/api/files" || p->decoded == "/v3/api/dravik2/sessions" ||
      p->decoded == "/v3/api/dravik2/sessions/archived") {
    return kHTTPListBytes;
  }
  if (p->decoded == "/v3/api/files/preview") return kHTTPPreviewBytes;
  if (IsTranscriptPath(p->escaped)) return kHTTPTranscriptBytes;
  return 0;
}

bool isLogicalHTTPStreamRequest(const E2ELogicalMetadata& md) {
  if (isFileDownloadLogicalHTTPStream(md)) return true;
  return md.Stream && (isAllowedLogicalHTTPStream(md) || boundedHTTPResponseLimit(md) > 0);
}

bool takesStreamedRequestBody(const E2ELogicalMetadata& md, std::optional<std::string_view> body) {
  if (!md.Stream || body.has_value()) return false;
  const std::string method = TrimmedUpper(md.Method);
  if (method == "GET" || method == "HEAD") return false;
  return !isLogicalHTTPStreamRequest(md) || isGitExecuteLogicalHTTPStream(md);
}

bool isValidHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_|~`").find(ch) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::string safeHTTPRequestTarget(std::string_view path) {
  const std::string_view t = base::text::TrimSpace(path);
  if (t.empty()) return "/";
  if (netadapter::ParseRequestURI(t)) return std::string(t);
  const size_t q = t.find('?');
  std::string_view before = t.substr(0, q);
  std::string out = netadapter::EscapePath(before.empty() ? std::string_view("/") : before);
  if (q != std::string_view::npos) {
    out += '?';
    out += t.substr(q + 1);
  }
  return out;
}

base::Result<netadapter::Request> newLogicalHTTPRequest(const base::Context& ctx, std::string_view method,
                                                        std::string_view target,
                                                        std::shared_ptr<netadapter::Body> body,
                                                        int64_t content_length) {
  const std::string m = method.empty() ? std::string("GET") : std::string(method);
  if (!isValidHTTPToken(m)) return base::New("invalid logical http method");
  base::Result<netadapter::RequestURI> uri = ParseRequestLine(m, target);
  if (!uri) return base::Errorf("invalid logical http request: %w", uri.error());
  netadapter::Request r;
  r.method = m;
  r.target = std::string(target);
  r.proto = "HTTP/1.1";
  r.ctx = ctx;
  r.body = std::move(body);
  r.content_length = content_length;
  r.remote_addr = kLogicalRemoteAddr;
  r.host = uri->host.empty() ? std::string(kLogicalPlaceholderHost) : uri->host;
  r.tls = target.substr(0, 8) == "https://";
  return r;
}

int64_t headerSizeEstimate(const netadapter::Header& h) {
  int64_t total = 0;
  for (const e2eproto::E2ELogicalHeader& e : logicalHeaders(h)) {
    total += static_cast<int64_t>(e.Name.size()) + 64;
    for (const std::string& v : e.Values) total += static_cast<int64_t>(v.size()) + 16;
  }
  return total;
}

std::vector<e2eproto::E2ELogicalHeader> logicalHeaders(const netadapter::Header& h) {
  std::vector<e2eproto::E2ELogicalHeader> out;
  for (const auto& field : h.fields()) {
    const auto& name = field.first;
    const auto& value = field.second;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const e2eproto::E2ELogicalHeader& e) { return netadapter::EqualFold(e.Name, name); });
    if (it == out.end()) {
      out.push_back({name, {}});
      it = out.end() - 1;
    }
    it->Values.push_back(value);
  }
  return out;
}

bool httpHandlerJob::reserveBytes(int64_t n) {
  {
    std::lock_guard lock(budgetMu);
    if (abandoned || !work) return false;
  }
  if (!work->bytes->Grow(n)) return false;
  std::lock_guard lock(budgetMu);
  if (abandoned) {
    (void)work->bytes->ReleaseN(n);
    return false;
  }
  return true;
}

void httpHandlerJob::releaseBytes(int64_t n) {
  if (n > 0 && work) (void)work->bytes->ReleaseN(n);
}

int64_t httpHandlerJob::transferBytes(int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lock(budgetMu);
  if (abandoned || !work) return 0;
  std::shared_ptr<byteLease> split = work->bytes->Transfer(n);
  if (!split) return 0;
  return split->detach();
}

void httpHandlerJob::stop() {
  {
    std::lock_guard lock(budgetMu);
    abandoned = true;
  }
  if (cancel) cancel();
}

void httpHandlerJob::completeResponse() {
  std::call_once(completeOnce, [this] {
    if (complete) complete();
  });
}

// Holds one whole response in memory, every byte charged before it is kept.
class bufferResponseWriter final : public netadapter::ResponseWriter, public netadapter::Flusher {
 public:
  explicit bufferResponseWriter(httpHandlerJob* job) : job_(job) {}
  ~bufferResponseWriter() override { releaseBudget(); }

  netadapter::Header& header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader_) return;
    // A handler fault, handled like any other escaping exception.
    if (code < 100 || code > 999) throw std::runtime_error(base::Sprintf("invalid WriteHeader code %v", code));
    statusCode_ = code;
    wroteHeader_ = true;
    const int64_t e = headerSizeEstimate(header_);
    if (e > kHTTPMaxHeaderEstimate) {
      setErr(ErrResponseTooLarge);
      return;
    }
    if (headerBytes_ < 2 * e) {
      if (!reserveBudget(2 * e - headerBytes_)) {
        setErr(ErrBackpressure);
        return;
      }
      headerBytes_ = 2 * e;
    }
    snapHeader_ = header_;
  }

  base::Error Write(std::string_view data) override {
    if (!wroteHeader_) {
      if (!header_.Has("Content-Type") && !HasTransferEncoding()) {
        header_.Set("Content-Type", netadapter::DetectContentType(data));
      }
      WriteHeader(200);
    }
    if ((statusCode_ >= 100 && statusCode_ < 200) || statusCode_ == 204 || statusCode_ == 304) {
      return netadapter::ErrBodyNotAllowed;
    }
    if (writeErr_) return writeErr_;
    const int64_t room = std::max<int64_t>(0, kHTTPBufferedBytes - static_cast<int64_t>(body_.size()));
    const int64_t n = std::min<int64_t>(room, static_cast<int64_t>(data.size()));
    if (!reserveBudget(n)) {
      setErr(ErrBackpressure);
      return writeErr_;
    }
    body_.append(data.substr(0, static_cast<size_t>(n)));
    if (room >= static_cast<int64_t>(data.size())) return {};
    setErr(ErrResponseTooLarge);
    return writeErr_;
  }

  // Commits the header; nothing is sent before the handler returns.
  base::Error Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    return {};
  }

  // The header set to send, reserved once more for the frame.
  base::Result<netadapter::Header> boundedResultHeader() {
    const netadapter::Header& snap = snapHeader_ ? *snapHeader_ : header_;
    const int64_t live = headerSizeEstimate(header_);
    const int64_t sent = headerSizeEstimate(snap);
    if (live > kHTTPMaxHeaderEstimate || sent > kHTTPMaxHeaderEstimate) return ErrResponseTooLarge;
    const int64_t needed = live + (snapHeader_ ? 3 : 2) * sent;
    if (headerBytes_ < needed) {
      if (!reserveBudget(needed - headerBytes_)) return ErrBackpressure;
      headerBytes_ = needed;
    }
    return snap;
  }

  // Hands the whole reservation over to the frame; what the job transferred.
  int64_t takeBudget() {
    const int64_t held = std::exchange(reserved_, 0);
    headerBytes_ = 0;
    return job_ != nullptr ? job_->transferBytes(held) : held;
  }

  void releaseBudget() {
    if (reserved_ > 0 && job_ != nullptr) job_->releaseBytes(reserved_);
    reserved_ = 0;
    headerBytes_ = 0;
  }

  const base::Error& err() const { return writeErr_; }
  int status() const { return statusCode_ == 0 ? 200 : statusCode_; }
  bool wroteBody() const { return !body_.empty(); }
  std::string takeBody() { return std::move(body_); }

 private:
  bool HasTransferEncoding() const {
    for (const std::string& v : header_.Values("Transfer-Encoding")) {
      if (!v.empty()) return true;
    }
    return false;
  }
  bool reserveBudget(int64_t n) {
    if (n == 0 || job_ == nullptr) return true;
    if (!job_->reserveBytes(n)) return false;
    reserved_ += n;
    return true;
  }
  void setErr(const base::Error& err) {
    if (!writeErr_) writeErr_ = err;
  }

  httpHandlerJob* const job_;
  netadapter::Header header_;
  std::optional<netadapter::Header> snapHeader_;
  std::string body_;
  base::Error writeErr_;
  int64_t reserved_ = 0;
  int64_t headerBytes_ = 0;
  int statusCode_ = 200;
  bool wroteHeader_ = false;
};

}  // namespace detail

using detail::httpHandlerJob;

base::Error Session::handleHTTP(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                                std::optional<std::string_view> body, base::Time deadline) {
  auto [go_on, refused] = requireAuthed(ctx, stream_id, md.Type);
  if (!go_on) return refused;
  if (!handler_) return enqueueError(ctx, stream_id, "http mux unavailable", deadline);
  const int64_t w = static_cast<int64_t>(body ? body->size() : 0) + 2 * detail::logicalMetadataBytes(md);
  std::shared_ptr<detail::workLease> work = resources_->acquireWork(w);
  if (!work) {
    E2ELogicalMetadata busy;
    busy.Type = e2eproto::E2ELogicalType::kHTTPResponse;
    busy.Id = md.Id;
    busy.Status = 429;
    return enqueueLogical(ctx, stream_id, busy, std::nullopt, deadline);
  }
  if (detail::takesStreamedRequestBody(md, body)) {
    auto stream = std::make_shared<detail::httpRequestStream>();
    if (!setHTTPRequest(stream_id, stream) || !startHTTPBodyDrain(ctx, stream_id, stream)) {
      stream->reader.Close();
      teardownHTTPRequest(stream_id, stream, base::ErrClosedPipe);
      work->Release();
      return base::ErrEOF;
    }
    auto reader = std::make_shared<detail::pipeBody>(stream->reader);
    serveHTTPAsync(ctx, stream_id, md, std::move(work), reader, -1, [this, stream_id, stream] {
      stream->reader.Close();
      teardownHTTPRequest(stream_id, stream, base::ErrClosedPipe);
    });
    return {};
  }
  const int64_t length = static_cast<int64_t>(body ? body->size() : 0);
  serveHTTPAsync(ctx, stream_id, md, std::move(work), std::make_shared<detail::memoryBody>(std::string(body.value_or(""))), length,
                 nullptr);
  return {};
}

void Session::serveHTTPAsync(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                             std::shared_ptr<detail::workLease> work, std::shared_ptr<netadapter::Body> reader,
                             int64_t content_length, std::function<void()> finish) {
  auto job = std::make_shared<httpHandlerJob>();
  job->streamID = stream_id;
  auto [child, cancel] = base::WithCancel(ctx);
  const base::Context job_ctx = httpcommon::WithE2EResponseTracking(child);
  job->cancel = cancel;
  job->complete = httpcommon::E2EResponseCompletion(job_ctx);
  job->work = std::move(work);
  detail::resourceScheduler::addJobResult added = resources_->addJob(job);
  auto refuse = [&] {
    job->cancel();
    job->completeResponse();
    if (finish) finish();
    job->work->Release();
  };
  if (!added.admitted) {
    refuse();
    return;
  }
  // A newer request on a stream replaces the one still running there.
  for (const auto& old : added.superseded) std::static_pointer_cast<httpHandlerJob>(old)->abandon();
  base::Error started = base::Go(httpJobs_, "e2e-http", [this, job, job_ctx, stream_id, md, reader, content_length,
                                                        finish = std::move(finish)] {
    serveHTTPWithRecover(job_ctx, stream_id, md, job, reader, content_length, [&] {
      if (finish) finish();
      job->work->Release();
    });
    job->cancel();
    resources_->removeJob(job);
    job->done.Fire();
  });
  if (started) {
    resources_->removeJob(job);
    refuse();
    job->done.Fire();
  }
}

void Session::serveHTTPWithRecover(const base::Context& ctx, uint64_t stream_id, const E2ELogicalMetadata& md,
                                   const std::shared_ptr<httpHandlerJob>& job,
                                   std::shared_ptr<netadapter::Body> reader, int64_t content_length,
                                   const std::function<void()>& finish) {
  const detail::outboundQueue queue = detail::isFileDownloadLogicalHTTPStream(md) ? detail::outboundQueue::kDownload
                                                                                   : detail::outboundQueue::kNormal;
  auto queueError = [&](std::string_view reason) {
    E2ELogicalMetadata e;
    e.Type = e2eproto::E2ELogicalType::kError;
    e.CloseCode = 1008;
    e.CloseReason = std::string(reason);
    return !enqueueLogicalKindQueueWaitAfterWrite(ctx, queue, e2eproto::kKindControl, stream_id, kHTTPFrameWait, 0,
                                                  [job] { job->completeResponse(); }, e, std::nullopt, base::Time());
  };
  bool handed_over = false;
  std::string panic;
  bool panicked = false;
  try {
    auto [over, err] = serveHTTP(ctx, stream_id, md, job, std::move(reader), content_length);
    handed_over = over;
    if (err && !base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) {
      handed_over = queueError(err.Message()) || handed_over;
    }
  } catch (const std::exception& e) {
    panicked = true;
    panic = e.what();
  } catch (...) {
    panicked = true;
    panic = "unknown exception";
  }
  if (panicked) {
    log_->Error("e2e logical http panic", {{"stream_id", stream_id}, {"panic", panic}});
    handed_over = queueError("internal http handler panic") || handed_over;
  }
  if (!handed_over) job->completeResponse();
  finish();
}

std::pair<bool, base::Error> Session::serveHTTP(const base::Context& ctx, uint64_t stream_id,
                                                const E2ELogicalMetadata& md,
                                                const std::shared_ptr<httpHandlerJob>& job,
                                                std::shared_ptr<netadapter::Body> reader, int64_t content_length) {
  const std::string target = detail::safeHTTPRequestTarget(md.Path);
  base::Result<netadapter::Request> built =
      detail::newLogicalHTTPRequest(ctx, md.Method, target, std::move(reader), content_length);
  if (!built) return {false, built.error()};
  netadapter::Request& req = *built;
  for (const e2eproto::E2ELogicalHeader& h : md.Headers) {
    const std::string name = netadapter::CanonicalMIMEHeaderKey(h.Name);
    for (const std::string& v : h.Values) req.header.Add(name, v);
  }
  // The phone's credentials never reach a handler; its identity travels as the principal.
  req.header.Del("Authorization");
  req.header.Del("Proxy-Authorization");
  std::optional<auth::Principal> principal = security_->principalValue();
  if (!principal) return {false, base::New("unauthorized")};
  req = auth::RequestWithPrincipal(req, principal->Kind(), principal->DeviceID(), principal->CacheKey(),
                                   principal->ServerFingerprint());
  if (detail::isLogicalHTTPStreamRequest(md)) return {false, handleStreamingHTTP(req, stream_id, md, job)};

  detail::bufferResponseWriter w(job.get());
  netadapter::Request marked = httpcommon::WithE2ETunnelRequest(req);
  handler_->ServeHTTP(w, marked);
  if (base::Error err = ctx.Err()) return {false, err};
  if (w.err()) return {false, w.err()};
  base::Result<netadapter::Header> result = w.boundedResultHeader();
  if (!result) return {false, result.error()};
  E2ELogicalMetadata out;
  out.Type = e2eproto::E2ELogicalType::kHTTPResponse;
  out.Id = md.Id;
  out.Status = w.status();
  out.Headers = detail::logicalHeaders(*result);
  std::optional<std::string> body;
  if (w.wroteBody()) body = w.takeBody();
  const int64_t moved = w.takeBudget();
  const detail::outboundQueue queue = detail::isFileDownloadLogicalHTTPStream(md) ? detail::outboundQueue::kDownload
                                                                                   : detail::outboundQueue::kNormal;
  base::Error err = enqueueLogicalKindQueueWaitAfterWrite(base::Background(), queue, e2eproto::kKindLogical, stream_id,
                                                          base::Duration(), moved, [job] { job->completeResponse(); },
                                                          out, body, base::Time());
  return {!err, err};
}

void Session::cancelHTTPJobs(uint64_t stream_id) {
  for (const auto& j : resources_->jobsForStream(stream_id)) std::static_pointer_cast<httpHandlerJob>(j)->abandon();
}

void Session::joinHTTPJobs(const std::vector<std::shared_ptr<detail::httpJob>>& jobs) {
  base::Timer timer = base::NewTimer(clock(), kHTTPCloseJoin);
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto job = std::static_pointer_cast<httpHandlerJob>(jobs[i]);
    if (base::Select({base::SignalCase(job->done), timer.C().RecvCase()}) == 0) continue;
    for (size_t k = i; k < jobs.size(); ++k) std::static_pointer_cast<httpHandlerJob>(jobs[k])->abandon();
    log_->Warn("e2e http handlers exceeded close deadline", {{"count", jobs.size() - i}});
    break;
  }
  (void)timer.Stop();
}

void Session::closeHandlersDoneAfter(const std::vector<std::shared_ptr<detail::httpJob>>& jobs) {
  // One count per job still running, and one for this call; the last to go fires the signal.
  auto left = std::make_shared<std::atomic<size_t>>(jobs.size() + 1);
  auto one_done = [this, left] {
    if (left->fetch_sub(1) == 1) handlersDone_.Fire();
  };
  for (const auto& j : jobs) {
    jobDoneWatches_.push_back(std::static_pointer_cast<httpHandlerJob>(j)->done.OnFire(one_done));
  }
  one_done();
}

}  // namespace corvanta::relayagent::e2egateway
