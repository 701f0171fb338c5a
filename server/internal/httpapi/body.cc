#include "server/internal/httpapi/body.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "server/internal/httpapi/errors.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/codec.h"
#include "server/internal/wirepb/http_common.pb.h"

namespace corvanta::httpapi {

namespace pb = google::protobuf;

int BodyRejectionStatus(int kind) {
  switch (kind) {
    case kBodyRejectContentType:
      return 415;
    case kBodyRejectTooLarge:
      return 413;
    default:
      return 400;
  }
}

namespace {

// Fails with ErrBodyTooLarge once more than `limit` bytes came, so that no
// more than the limit and one byte are ever buffered. No body reads as an
// empty one.
class limitedBody final : public netadapter::Body {
 public:
  limitedBody(std::shared_ptr<netadapter::Body> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left_ < 0) return netadapter::ErrBodyTooLarge;
    if (!inner_) return size_t{0};
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(left_) + 1);
    auto n = inner_->Read(buf.first(want));
    if (!n.ok()) return n;
    left_ -= static_cast<int64_t>(*n);
    if (left_ < 0) return netadapter::ErrBodyTooLarge;
    return n;
  }
  base::Error Close() override { return inner_ ? inner_->Close() : base::Error(); }

 private:
  std::shared_ptr<netadapter::Body> inner_;
  int64_t left_;
};

}  // namespace

std::shared_ptr<netadapter::Body> LimitBody(std::shared_ptr<netadapter::Body> body, int64_t limit) {
  return std::make_shared<limitedBody>(std::move(body), limit);
}

namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// The parameters "; name=value" (value a token or a quoted string).
bool ValidParams(std::string_view rest) {
  while (!rest.empty()) {
    rest = TrimBlank(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest = TrimBlank(rest.substr(1));
    if (rest.empty()) return true;  // a trailing ";" is tolerated
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !IsToken(TrimBlank(rest.substr(0, eq)))) return false;
    rest = TrimBlank(rest.substr(eq + 1));
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return false;
      rest = rest.substr(i + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      if (end == 0) return false;
      rest = rest.substr(end);
    }
  }
  return true;
}

}  // namespace

bool isProtobufMediaType(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view type = TrimBlank(content_type.substr(0, semi));
  size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) || !IsToken(type.substr(slash + 1))) {
    return false;
  }
  if (semi != std::string_view::npos && !ValidParams(content_type.substr(semi))) return false;
  return base::text::EqualFold(type, "application/x-protobuf");
}

void rejectBody(ResponseWriter& w, int kind, const BodyOptions& opts) {
  if (opts.OnReject) {
    opts.OnReject(w, kind);
    return;
  }
  switch (kind) {
    case kBodyRejectContentType:
      WriteErrorResponse(opts.Log, w, 415, "Content-Type must be application/x-protobuf", opts.InvalidCode);
      return;
    case kBodyRejectTooLarge:
      WriteErrorResponse(opts.Log, w, 413, opts.TooLargeMessage.empty() ? "request body too large" : opts.TooLargeMessage,
                         opts.TooLargeCode);
      return;
    default:
      WriteErrorResponse(opts.Log, w, 400, opts.InvalidMessage.empty() ? "invalid request body" : opts.InvalidMessage,
                         opts.InvalidCode);
  }
}

bool DecodeProtoBody(ResponseWriter& w, Request& r, pb::Message* msg, const BodyOptions& opts) {
  msg->Clear();
  const std::string content_type(TrimBlank(r.header.Get("Content-Type")));
  if (!content_type.empty() && !isProtobufMediaType(content_type)) {
    rejectBody(w, kBodyRejectContentType, opts);
    return false;
  }
  const int64_t limit = opts.MaxBytes > 0 ? opts.MaxBytes : kDefaultBodyLimit;
  if (r.content_length > limit) {
    rejectBody(w, kBodyRejectTooLarge, opts);
    return false;
  }
  std::string data;
  if (r.body) {
    r.body = LimitBody(r.body, limit);
    auto got = r.ReadAll(static_cast<size_t>(limit) + 1);
    if (!got.ok()) {
      rejectBody(w, base::Is(got.error(), netadapter::ErrBodyTooLarge) ? kBodyRejectTooLarge : kBodyRejectInvalid,
                 opts);
      return false;
    }
    data = std::move(*got);
  }
  if (data.empty()) return true;
  if (content_type.empty()) {
    rejectBody(w, kBodyRejectContentType, opts);
    return false;
  }
  if (wirepb::Unmarshal(data, msg)) {
    rejectBody(w, kBodyRejectInvalid, opts);
    return false;
  }
  return true;
}

std::string WireText(std::string_view text) { return sessionwire::Text(text); }

namespace {

// A text that is not valid UTF-8, repaired; false when it was valid.
bool RepairText(std::string* s) {
  if (base::text::ValidUTF8(*s)) return false;
  *s = WireText(*s);
  return true;
}

// The fields of one message type that can hold text, directly (strings)
// or below (messages and maps whose types can). Built once per type, so
// that a walk visits only those fields and skips whole sub-messages, such
// as capability flags, that cannot hold any text.
struct textPlan {
  struct entry {
    const pb::FieldDescriptor* field;
    const textPlan* child;  // the message type's plan; null for strings and maps
  };
  std::vector<entry> entries;
};

// Never destroyed: plans are read by any thread for the life of the process.
const textPlan& planFor(const pb::Descriptor* type) {
  static std::mutex mu;
  static auto* plans = new std::unordered_map<const pb::Descriptor*, textPlan*>;
  std::lock_guard lock(mu);
  if (auto it = plans->find(type); it != plans->end()) return *it->second;

  // Every message type reachable from `type` that has no plan yet.
  std::vector<const pb::Descriptor*> fresh;
  std::unordered_map<const pb::Descriptor*, bool> hasText;
  std::vector<const pb::Descriptor*> todo{type};
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.back();
    todo.pop_back();
    if (plans->count(d) || hasText.count(d)) continue;
    fresh.push_back(d);
    hasText[d] = false;
    for (int i = 0; i < d->field_count(); ++i) {
      if (const pb::Descriptor* m = d->field(i)->message_type()) todo.push_back(m);
    }
  }
  auto canHoldText = [&](const pb::Descriptor* d) {
    if (auto it = hasText.find(d); it != hasText.end()) return it->second;
    return !plans->at(d)->entries.empty();
  };
  // Text spreads up from string fields until nothing changes (types may
  // refer to each other in cycles).
  for (bool changed = true; changed;) {
    changed = false;
    for (const pb::Descriptor* d : fresh) {
      if (hasText[d]) continue;
      for (int i = 0; i < d->field_count() && !hasText[d]; ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (f->type() == pb::FieldDescriptor::TYPE_STRING || (f->message_type() && canHoldText(f->message_type()))) {
          hasText[d] = changed = true;
        }
      }
    }
  }
  for (const pb::Descriptor* d : fresh) (*plans)[d] = new textPlan;
  for (const pb::Descriptor* d : fresh) {
    textPlan* plan = (*plans)[d];
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
        plan->entries.push_back({f, nullptr});
      } else if (f->message_type() && canHoldText(f->message_type())) {
        plan->entries.push_back({f, f->is_map() ? nullptr : (*plans)[f->message_type()]});
      }
    }
  }
  return *(*plans)[type];
}

// Repairs every text field of `msg` but the identifier fields, reading
// through references so that valid text costs no copy. Returns whether
// anything changed; `*bad` is set to the first identifier field that holds
// invalid UTF-8 (such a message cannot be sent).
bool RepairMessage(pb::Message* msg, const textPlan& plan, const pb::FieldDescriptor** bad);

bool RepairMap(pb::Message* msg, const pb::FieldDescriptor* field, const pb::FieldDescriptor** bad) {
  const pb::Reflection* refl = msg->GetReflection();
  const int n = refl->FieldSize(*msg, field);
  if (n == 0) return false;
  const pb::Descriptor* entry_type = field->message_type();
  const pb::FieldDescriptor* key_field = entry_type->map_key();
  const pb::FieldDescriptor* value_field = entry_type->map_value();
  const textPlan* value_plan = value_field->message_type() ? &planFor(value_field->message_type()) : nullptr;
  // Every entry is collected first, changed or not, so that a re-keyed entry
  // and its old key never meet in the map while it is walked.
  std::vector<std::unique_ptr<pb::Message>> entries;
  bool changed = false;
  for (int i = 0; i < n; ++i) {
    const pb::Message& original = refl->GetRepeatedMessage(*msg, field, i);
    std::unique_ptr<pb::Message> entry(original.New());
    entry->CopyFrom(original);
    const pb::Reflection* er = entry->GetReflection();
    if (key_field->type() == pb::FieldDescriptor::TYPE_STRING) {
      std::string key = er->GetString(*entry, key_field);
      if (RepairText(&key)) {
        er->SetString(entry.get(), key_field, key);
        changed = true;
      }
    }
    if (value_field->type() == pb::FieldDescriptor::TYPE_STRING) {
      std::string value = er->GetString(*entry, value_field);
      if (RepairText(&value)) {
        er->SetString(entry.get(), value_field, value);
        changed = true;
      }
    } else if (value_plan != nullptr && er->HasField(*entry, value_field)) {
      changed = RepairMessage(er->MutableMessage(entry.get(), value_field), *value_plan, bad) || changed;
    }
    entries.push_back(std::move(entry));
  }
  if (!changed) return false;
  refl->ClearField(msg, field);
  for (auto& entry : entries) refl->AddMessage(msg, field)->CopyFrom(*entry);
  return true;
}

bool RepairMessage(pb::Message* msg, const textPlan& plan, const pb::FieldDescriptor** bad) {
  if (plan.entries.empty()) return false;
  const pb::Reflection* refl = msg->GetReflection();
  bool changed = false;
  std::string scratch;
  for (const textPlan::entry& e : plan.entries) {
    const pb::FieldDescriptor* field = e.field;
    if (field->is_map()) {
      changed = RepairMap(msg, field, bad) || changed;
    } else if (field->is_repeated()) {
      const int n = refl->FieldSize(*msg, field);
      if (e.child == nullptr) {
        for (int i = 0; i < n; ++i) {
          const std::string& s = refl->GetRepeatedStringReference(*msg, field, i, &scratch);
          if (base::text::ValidUTF8(s)) continue;
          refl->SetRepeatedString(msg, field, i, WireText(s));
          changed = true;
        }
      } else {
        for (int i = 0; i < n; ++i) {
          changed = RepairMessage(refl->MutableRepeatedMessage(msg, field, i), *e.child, bad) || changed;
        }
      }
    } else if (e.child == nullptr) {
      // An unset string reads as empty, which is valid.
      const std::string& s = refl->GetStringReference(*msg, field, &scratch);
      if (base::text::ValidUTF8(s)) continue;
      if (sessionwire::IsIdentifierField(field)) {
        if (*bad == nullptr) *bad = field;
        continue;
      }
      refl->SetString(msg, field, WireText(s));
      changed = true;
    } else if (refl->HasField(*msg, field)) {
      changed = RepairMessage(refl->MutableMessage(msg, field), *e.child, bad) || changed;
    }
  }
  return changed;
}

bool RepairMessage(pb::Message* msg, const pb::FieldDescriptor** bad) {
  return RepairMessage(msg, planFor(msg->GetDescriptor()), bad);
}

base::Error invalidIdentifier(const pb::FieldDescriptor* field) {
  return base::Errorf("string field %s contains invalid UTF-8", field->full_name());
}

}  // namespace

void sanitizeMessageUTF8(pb::Message* msg) {
  if (msg == nullptr) return;
  const pb::FieldDescriptor* bad = nullptr;
  (void)RepairMessage(msg, &bad);
}

// Repairing before the first encoding gives the bytes that encoding, failing
// and repairing would: valid text is left as it is, and an identifier that
// is not valid UTF-8 still fails. One walk instead of a check and a repair.
base::Result<size_t> prepareWire(pb::Message& msg) {
  const pb::FieldDescriptor* bad = nullptr;
  (void)RepairMessage(&msg, &bad);
  if (bad != nullptr) return invalidIdentifier(bad);
  return msg.ByteSizeLong();
}

base::Result<std::string> marshalWire(pb::Message& msg) {
  auto size = prepareWire(msg);
  if (!size.ok()) return size.error();
  std::string out;
  out.reserve(*size);
  if (!msg.AppendToString(&out)) return base::New("protobuf: serialize failed");
  return out;
}

responseBufferReserver* responseBufferBudget(ResponseWriter& w) {
  return netadapter::FindCapability<responseBufferReserver>(w);
}

namespace {

// Writes `bytes`, or answers 500 when `err` is set: with an ErrorResponse
// unless `msg` is the ErrorResponse that could not be encoded.
bool writeEncoded(applog::Logger* log, ResponseWriter& w, int status, std::string_view bytes, const base::Error& err,
                  const pb::Message* msg) {
  if (err) {
    if (log) log->Warnf("HTTP", "encode protobuf response failed: %v", err);
    const auto* as_error = dynamic_cast<const wire::ErrorResponse*>(msg);
    if (as_error != nullptr && as_error->error() == "encode response failed") {
      w.WriteHeader(500);
    } else {
      WriteErrorResponse(log, w, 500, "encode response failed", "internal");
    }
    return false;
  }
  w.header().Set("Content-Type", "application/x-protobuf");
  w.WriteHeader(status);
  if (base::Error werr = w.Write(bytes)) {
    if (log) log->Warnf("HTTP", "write protobuf response failed: status=%d bytes=%d err=%v", status, bytes.size(), werr);
    return false;
  }
  return true;
}

// Runs a budget's release once, whichever way the call ends.
struct releaseOnce {
  std::function<void()> fn;
  ~releaseOnce() {
    if (fn) fn();
  }
};

}  // namespace

bool WriteProtoResponse(applog::Logger* log, ResponseWriter& w, int status, pb::Message& msg) {
  std::string bytes;
  base::Error err;
  releaseOnce release;
  if (responseBufferReserver* budget = responseBufferBudget(w)) {
    // Reserved before the encoding is made, so that a refused budget costs
    // no buffer.
    auto size = prepareWire(msg);
    if (!size.ok()) {
      err = size.error();
    } else {
      auto reserved = budget->ReserveResponseBuffer(static_cast<int64_t>(*size));
      if (!reserved.ok()) return false;
      release.fn = std::move(*reserved);
      bytes.reserve(*size);
      if (!msg.AppendToString(&bytes)) err = base::New("protobuf: serialize failed");
    }
  } else {
    auto encoded = marshalWire(msg);
    if (encoded.ok()) bytes = std::move(*encoded);
    else err = encoded.error();
  }
  return writeEncoded(log, w, status, bytes, err, &msg);
}

bool WriteEncodedResponse(applog::Logger* log, ResponseWriter& w, int status, const base::Result<std::string>& encoded) {
  if (!encoded.ok()) return writeEncoded(log, w, status, {}, encoded.error(), nullptr);
  releaseOnce release;
  if (responseBufferReserver* budget = responseBufferBudget(w)) {
    auto reserved = budget->ReserveResponseBuffer(static_cast<int64_t>(encoded->size()));
    if (!reserved.ok()) return false;
    release.fn = std::move(*reserved);
  }
  return writeEncoded(log, w, status, *encoded, {}, nullptr);
}

}  // namespace corvanta::httpapi
