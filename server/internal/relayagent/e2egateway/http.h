// Logical HTTP inside a session: the handler jobs that serve HTTP_REQUEST
// frames against the internal routes, the buffered and the streaming
// response writers, the request-body streams fed by HTTP_REQUEST_BODY
// frames, and the classification that picks between them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/io/pipe.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"
#include "server/internal/relayagent/e2egateway/streamtable.h"

namespace corvanta::relayagent::e2egateway {

class Session;

inline constexpr int64_t kHTTPChunkBytes = 65'536;
inline constexpr int64_t kHTTPBufferedBytes = 2'097'152;
inline constexpr int64_t kHTTPListBytes = 8'388'608;
inline constexpr int64_t kHTTPPreviewBytes = 16'777'216;
inline constexpr int64_t kHTTPTranscriptBytes = 33'554'432;
inline constexpr int64_t kHTTPMaxHeaderEstimate = 1'048'576;
inline constexpr base::Duration kHTTPCloseJoin = 500 * base::Millisecond;
inline constexpr base::Duration kHTTPFrameWait = 30 * base::Second;
inline constexpr size_t kHTTPBodyQueue = 8;
// The remote address of every logical request: documentation range, never loopback.
inline constexpr char kLogicalRemoteAddr[] = "192.0.2.1:1234";
// The host of targets that name none.
inline constexpr char kLogicalPlaceholderHost[] = "e2e.example";

inline const base::Error& ErrHTTPBodySlotTimeout = base::Sentinel("http_body_slot_timeout");

namespace detail {

// Route classification of one HTTP_REQUEST, from its metadata alone.
bool isFileDownloadLogicalHTTPStream(const e2eproto::E2ELogicalMetadata& md);
bool isAllowedLogicalHTTPStream(const e2eproto::E2ELogicalMetadata& md);
bool isGitExecuteLogicalHTTPStream(const e2eproto::E2ELogicalMetadata& md);
int64_t boundedHTTPResponseLimit(const e2eproto::E2ELogicalMetadata& md);
bool isLogicalHTTPStreamRequest(const e2eproto::E2ELogicalMetadata& md);
// Whether the request takes its body in HTTP_REQUEST_BODY frames.
bool takesStreamedRequestBody(const e2eproto::E2ELogicalMetadata& md, std::optional<std::string_view> body);

bool isValidHTTPToken(std::string_view s);
std::string safeHTTPRequestTarget(std::string_view path);
// The request of one logical HTTP_REQUEST; the body may be null (no body).
base::Result<netadapter::Request> newLogicalHTTPRequest(const base::Context& ctx, std::string_view method,
                                                        std::string_view target,
                                                        std::shared_ptr<netadapter::Body> body,
                                                        int64_t content_length);

// Name length + 64, plus value length + 16 for each value.
int64_t headerSizeEstimate(const netadapter::Header& h);
// One entry per name (first spelling, values in order).
std::vector<e2eproto::E2ELogicalHeader> logicalHeaders(const netadapter::Header& h);

// One accepted HTTP_REQUEST.
struct httpHandlerJob final : httpJob {
  base::CancelFunc cancel;
  base::Signal done;
  std::shared_ptr<workLease> work;
  std::function<void()> complete;
  std::mutex budgetMu;
  bool abandoned = false;  // guarded by budgetMu
  std::once_flag completeOnce;

  // Grows the job's byte lease; false when abandoned or refused.
  bool reserveBytes(int64_t n);
  void releaseBytes(int64_t n);
  // Hands n reserved bytes to the caller (who now owns them); 0 when abandoned.
  int64_t transferBytes(int64_t n);
  void stop();
  void completeResponse();
  void abandon() {
    stop();
    completeResponse();
  }
};

// The handler's side of a streamed request body.
class pipeBody final : public netadapter::Body {
 public:
  explicit pipeBody(base::io::PipeReader r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    base::Result<size_t> n = r_.Read(buf);
    if (!n && n.error() == base::ErrEOF) return size_t{0};
    return n;
  }
  base::Error Close() override {
    r_.Close();
    return {};
  }

 private:
  base::io::PipeReader r_;
};

// One piece of a streamed request body, charged to the session until read.
struct httpRequestBodyChunk {
  std::string body;
  bool final = false;
  int64_t reservedBytes = 0;
};

// The body of one request fed by HTTP_REQUEST_BODY frames.
struct httpRequestStream {
  httpRequestStream() : httpRequestStream(base::io::Pipe()) {}
  explicit httpRequestStream(std::pair<base::io::PipeReader, base::io::PipeWriter> pipe)
      : reader(std::move(pipe.first)), writer(std::move(pipe.second)) {}

  base::io::PipeReader reader;
  base::io::PipeWriter writer;
  const base::Chan<std::shared_ptr<httpRequestBodyChunk>> chunks{kHTTPBodyQueue};
  const base::Signal done;
  std::once_flag closeOnce;
  std::once_flag teardownOnce;
  std::mutex producerMu;
  bool closing = false;  // guarded by producerMu
  int producers = 0;     // guarded by producerMu
  const base::Signal producersIdle;  // fires once closing with no producer

  bool beginProducer();
  void endProducer();
  void closeWithError(const base::Error& err);
};

class httpRequestRegistry {
 public:
  // The stream replaced (if any), and whether `s` was accepted.
  std::pair<std::shared_ptr<httpRequestStream>, bool> add(uint64_t id, std::shared_ptr<httpRequestStream> s);
  std::shared_ptr<httpRequestStream> get(uint64_t id);
  // Removes the entry when it is `expected` (or any when null).
  std::shared_ptr<httpRequestStream> remove(uint64_t id, const httpRequestStream* expected);
  // Refuses later additions; every registered stream.
  std::vector<std::pair<uint64_t, std::shared_ptr<httpRequestStream>>> closeAndSnapshot();

 private:
  std::mutex mu_;
  streamTable<httpRequestStream> requests_;  // guarded by mu_
};

}  // namespace detail

}  // namespace corvanta::relayagent::e2egateway
