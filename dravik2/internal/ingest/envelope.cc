#include "dravik2/internal/ingest/ingest.h"

#include <cstring>

#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace dravik2::ingest {

namespace detail {

bool validOpaque(std::string_view text) {
  return !text.empty() && text.size() <= kMaxOpaqueBytes && base::text::ValidUTF8(text) &&
         !domain::ContainsControlCharacter(text);
}

bool validRecordTime(const base::Time& t) {
  return !t.IsZero() && t.zone() == base::Time::Zone::kUTC && t.Nanosecond() % 1000000 == 0;
}

bool validPayload(std::string_view payload) {
  return !payload.empty() && payload.size() <= kMaxPayloadBytes && base::json::Valid(payload);
}

}  // namespace detail

bool IsValidSourceKind(std::string_view kind) {
  return kind == kSourceClaudeHook || kind == kSourceClaudeTranscript || kind == kSourceClaudeAgentsSnapshot;
}

namespace {

bool validCounter(uint64_t v) { return v != 0 && v <= kMaxStoredUint; }

}  // namespace

base::Error Binding::Validate() const {
  if (!detail::validOpaque(InstallationID) || !validCounter(InstallationEpoch) || !detail::validOpaque(ScopeHandle) ||
      !detail::validOpaque(ProviderInstanceID) || !domain::IsValidAgentKind(AgentKind) ||
      !IsValidSourceKind(SourceKind) || !validCounter(CapabilityGeneration)) {
    return ErrInvalidEnvelope;
  }
  return {};
}

base::Error Envelope::Validate() const {
  if (SchemaVersion != kSchemaVersion) return ErrInvalidEnvelope;
  if (Binding.Validate()) return ErrInvalidEnvelope;
  if (!detail::validOpaque(DeliveryID) || !detail::validOpaque(SourceVersion)) return ErrInvalidEnvelope;
  // Before 1970 the whole-millisecond count would be negative; seconds are
  // floored, so a negative second count is exactly that case.
  if (ObservedAt.IsZero() || ObservedAt.zone() != base::Time::Zone::kUTC || ObservedAt.UnixSeconds() < 0) {
    return ErrInvalidEnvelope;
  }
  if (!SourceOrder.empty() && !detail::validOpaque(SourceOrder)) return ErrInvalidEnvelope;
  if (!detail::validPayload(Payload)) return ErrInvalidEnvelope;
  if (ObservedAt.Nanosecond() % 1000000 != 0) {
    return base::Errorf("%w: observed_at must use millisecond precision", ErrInvalidEnvelope);
  }
  return {};
}

base::Result<std::string> Canonical(const Envelope& envelope) {
  if (base::Error e = envelope.Validate()) return e;
  // The instant is written as JSON time text, which has four year digits.
  if (envelope.ObservedAt.Civil().year > 9999) {
    return base::Errorf("encode observation envelope: %w",
                        base::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  const Binding& b = envelope.Binding;
  base::json::Writer w;  // HTML escaping on, compact
  w.BeginObject();
  w.Key("schema_version").String(envelope.SchemaVersion);
  w.Key("binding").BeginObject();
  w.Key("installation_id").String(b.InstallationID);
  w.Key("installation_epoch").Uint(b.InstallationEpoch);
  w.Key("scope_handle").String(b.ScopeHandle);
  w.Key("provider_instance_id").String(b.ProviderInstanceID);
  w.Key("agent_kind").String(b.AgentKind);
  w.Key("source_kind").String(b.SourceKind);
  w.Key("capability_generation").Uint(b.CapabilityGeneration);
  w.EndObject();
  w.Key("delivery_id").String(envelope.DeliveryID);
  w.Key("source_version").String(envelope.SourceVersion);
  // Whole milliseconds, so the nanosecond form drops to at most three
  // fraction digits and none for a whole second.
  w.Key("observed_at").String(envelope.ObservedAt.FormatRFC3339Nano());
  if (!envelope.SourceOrder.empty()) w.Key("source_order").String(envelope.SourceOrder);
  w.Key("payload").Raw(envelope.Payload);
  w.EndObject();
  // The writer emits no white space outside strings, so the text is already
  // compact: no second compaction pass is needed.
  base::Result<std::string> out = std::move(w).Finish();
  if (!out) return base::Errorf("encode observation envelope: %w", out.error());
  return out;
}

base::Result<Hash> Digest(const Envelope& envelope) {
  base::Result<std::string> canonical = Canonical(envelope);
  if (!canonical) return canonical.error();
  std::string sum = base::crypto::Sha256(*canonical);
  Hash out;
  std::memcpy(out.data(), sum.data(), out.size());
  return out;
}

}  // namespace dravik2::ingest
