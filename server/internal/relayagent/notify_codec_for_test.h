// A small notification codec for the transport's tests, written from the
// notification records' rules: versions 1 to 4 (3 adds the badge, 4 the
// Apple route), identifiers, and the two length-prefixed JSON frames.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/format/format.h"
#include "base/json/json.h"
#include "server/internal/relayagent/link_daemon.h"
#include "server/internal/relayagent/notify_transport.h"

namespace corvanta::relayagent::testcodec {

inline const base::Error& ErrFrameLimit = base::Sentinel("notify frame exceeds byte limit");
inline const base::Error& ErrInvalidResponse = base::Sentinel("invalid notify response");
inline const base::Error& ErrRetryDelay = base::Sentinel("non-retryable notify response has retry delay");

// 1 to 4; 0 for an unknown version.
inline int VersionNumber(std::string_view v) {
  if (v == kNotifySchemaV1) return 1;
  if (v == kNotifySchemaV2) return 2;
  if (v == kNotifySchemaV3) return 3;
  if (v == kNotifySchemaV4) return 4;
  return 0;
}

inline bool Identifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class Request final : public NotifyRequest {
 public:
  std::string schema{kNotifySchemaV2};
  std::string id = "req-1";
  std::optional<int> badge;
  std::string apnsEnvironment, apnsTopic;
  std::string title = "done";

  std::string SchemaVersion() const override { return schema; }
  std::string RequestID() const override { return id; }
  base::Error Validate() const override {
    const int v = VersionNumber(schema);
    if (v == 0) return base::Errorf("agentnotify: unknown schema version %q", schema);
    if (!Identifier(id)) return base::New("agentnotify: invalid request id");
    if (badge && v < 3) return base::New("agentnotify: badge needs schema version 3");
    if ((!apnsEnvironment.empty() || !apnsTopic.empty()) && v < 4)
      return base::New("agentnotify: apns route needs schema version 4");
    return {};
  }
  base::Result<std::shared_ptr<const NotifyRequest>> ForRelay(
      const std::function<bool(std::string_view)>& supports) const override {
    const int v = VersionNumber(schema);
    if (v <= 2 || supports(schema)) return std::shared_ptr<const NotifyRequest>(std::make_shared<Request>(*this));
    if (badge && supports(kNotifySchemaV3)) return WithSchemaVersion(kNotifySchemaV3);
    return WithSchemaVersion(kNotifySchemaV2);
  }
  std::shared_ptr<const NotifyRequest> WithSchemaVersion(std::string_view version) const override {
    auto copy = std::make_shared<Request>(*this);
    copy->schema = std::string(version);
    if (VersionNumber(version) < 3) copy->badge.reset();
    if (VersionNumber(version) < 4) copy->apnsEnvironment.clear(), copy->apnsTopic.clear();
    return copy;
  }
  std::string JSON() const {
    base::json::Writer w;
    w.BeginObject();
    w.Key("schema_version").String(schema);
    w.Key("request_id").String(id);
    w.Key("title").String(title);
    if (badge) w.Key("badge").Int(*badge);
    if (!apnsEnvironment.empty()) w.Key("apns_environment").String(apnsEnvironment);
    if (!apnsTopic.empty()) w.Key("apns_topic").String(apnsTopic);
    w.EndObject();
    return *std::move(w).Finish();
  }
  base::Error WriteRequestFrame(netadapter::Conn& out) const override {
    if (base::Error err = Validate()) return err;
    const std::string body = JSON();
    if (body.empty() || body.size() > 16384) return ErrFrameLimit;
    return out.Write(detail::lengthPrefixed(body));
  }
  base::Result<NotifyResponse> ReadResponseFrame(netadapter::Conn& in) const override {
    char head[4];
    if (base::Error err = detail::readFull(in, head)) return err;
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(head[3]));
    if (n == 0 || n > 4096) return ErrFrameLimit;
    std::string body(n, '\0');
    if (base::Error err = detail::readFull(in, body)) return err;
    size_t end = 0;
    base::Result<base::json::Value> doc = base::json::ParseFirst(body, &end);
    if (!doc) return base::Errorf("decode notify response: %w", doc.error());
    if (body.find_first_not_of(" \t\r\n", end) != std::string::npos) return base::New("trailing JSON value");
    NotifyResponse r;
    auto text = [&](std::string_view k) {
      const base::json::Value* v = doc->Find(k);
      return v != nullptr && v->IsString() ? v->AsString() : std::string();
    };
    r.SchemaVersion = text("schema_version");
    r.RequestID = text("request_id");
    r.Status = text("status");
    r.Reason = text("reason");
    if (const base::json::Value* v = doc->Find("retry_after_ms"); v != nullptr && v->IsNumber()) {
      r.RetryAfterMS = v->AsInt64().value_or(-1);
    }
    static constexpr std::string_view kStatuses[] = {"delivered", "rejected",      "retryable",
                                                     "rate_limited", "invalid_token", "unknown"};
    if (Identifier(r.Status) && std::find(std::begin(kStatuses), std::end(kStatuses), r.Status) == std::end(kStatuses))
      r.Status = "unknown";
    if (VersionNumber(r.SchemaVersion) == 0 || !Identifier(r.RequestID) || !Identifier(r.Status) ||
        (!r.Reason.empty() && !Identifier(r.Reason)) || r.RetryAfterMS < 0 || r.RetryAfterMS > 86'400'000) {
      return ErrInvalidResponse;
    }
    if ((r.Status == "delivered" || r.Status == "invalid_token" || r.Status == "rejected") && r.RetryAfterMS != 0)
      return ErrRetryDelay;
    return r;
  }
};

// A response frame's JSON.
inline std::string ResponseJSON(std::string_view schema, std::string_view id, std::string_view status,
                                std::string_view reason = "") {
  base::json::Writer w;
  w.BeginObject();
  w.Key("schema_version").String(schema);
  w.Key("request_id").String(id);
  w.Key("status").String(status);
  if (!reason.empty()) w.Key("reason").String(reason);
  w.EndObject();
  return *std::move(w).Finish();
}

}  // namespace corvanta::relayagent::testcodec
