// The projection engine: one pass reads the raw observations after the
// projection's frontier in ingest order, has a provider's decoder turn each
// into checked facts, and hands each observation's result to the store, which
// applies it and moves the frontier by one. The engine knows neither storage
// nor providers: it is given a Repository (the durable store) and a Decoder
// (a provider's), and keeps no state between passes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/ingest/ingest.h"

namespace dravik2::projector {

// Names one projection; the store keeps one frontier per manifest.
struct Manifest {
  std::string Name;  // 1 to 128 bytes
  uint32_t SchemaVersion = 0;
  uint32_t PolicyVersion = 0;
  uint64_t Generation = 0;

  // "invalid projector manifest" unless every field is set.
  base::Error Validate() const;
  bool operator==(const Manifest&) const = default;
};

// The decoder's verdict on one raw observation.
using Disposition = std::string;
inline constexpr std::string_view kDispositionNormalized = "normalized";
inline constexpr std::string_view kDispositionRawOnly = "raw_only";
inline constexpr std::string_view kDispositionUnsupportedVersion = "unsupported_version";
inline constexpr std::string_view kDispositionQuarantined = "quarantined";
bool IsValid(std::string_view disposition);

// One archived observation as the store hands it out.
struct RawObservation {
  uint64_t IngestSequence = 0;
  ingest::Envelope Envelope;
  base::Time CommittedAt;
};

using FactType = std::string;
inline constexpr std::string_view kFactSessionSeen = "session_seen";
inline constexpr std::string_view kFactSessionState = "session_state";
inline constexpr std::string_view kFactTranscriptItem = "transcript_item";

// What identifies a transcript item within its scope.
struct ItemClaim {
  std::string Scope;  // opaque, at most 256 bytes
  std::string Value;  // opaque, at most 4096 bytes
  bool operator==(const ItemClaim&) const = default;
};

// One fact about one agent session. Which fields count depends on Type.
struct Fact {
  FactType Type;
  domain::AgentSessionID AgentSessionID;
  base::Time ObservedAt;
  std::string Title;
  std::string CwdSummary;
  // session_state only.
  std::string EvidenceScope;
  domain::EvidenceClass EvidenceClass;
  bool CausalOrderKnown = false;
  base::Time ValidUntil;
  bool Working = false;
  bool NeedsUser = false;
  bool Idle = false;
  bool Sleeping = false;
  // An absent list and an empty one are stored differently.
  std::optional<std::vector<std::string>> WaitReasons;
  bool Unattributed = false;
  // transcript_item only.
  projector::ItemClaim ItemClaim;
  std::vector<projector::ItemClaim> EquivalentClaims;
  domain::TranscriptItemKind ItemKind;
  std::string Role;
  std::vector<domain::ContentBlock> ContentBlocks;
  bool Provisional = false;
  std::string OriginKind;
  std::string PromptSource;
  std::string UserType;
  domain::MessageSource MessageSource;

  base::Error Validate() const;
};

// The store side of projection, implemented by the durable store.
class Repository {
 public:
  virtual ~Repository() = default;
  // Applies one observation's result in one transaction and moves the
  // frontier to its sequence; only the observation right after the frontier
  // is accepted (one applied before is accepted again without effect).
  virtual base::Error ApplyProjection(const base::Context& ctx, const Manifest& manifest,
                                      const RawObservation& raw, const Disposition& disposition,
                                      const std::vector<Fact>& facts, base::Time pass_time) = 0;
  // Registers the manifest once as the current projection (frontier 0);
  // fails when another manifest is current.
  virtual base::Error EnsureProjection(const base::Context& ctx, const Manifest& manifest, base::Time pass_time) = 0;
  // Retires state evidence whose validity ended at or before pass_time, for
  // at most `limit` sessions; the number of sessions touched.
  virtual base::Result<int> ExpireEvidence(const base::Context& ctx, const Manifest& manifest, base::Time pass_time,
                                           int limit) = 0;
  // The sequence of the last observation applied, 0 when none.
  virtual base::Result<uint64_t> ProjectionFrontier(const base::Context& ctx, const Manifest& manifest) = 0;
  // Up to `limit` observations after `sequence`, ascending, each checked
  // against its stored digest.
  virtual base::Result<std::vector<RawObservation>> RawAfter(const base::Context& ctx, uint64_t sequence,
                                                             int limit) = 0;
};

// A provider's reading of its own raw observations.
class Decoder {
 public:
  virtual ~Decoder() = default;
  struct Decoded {
    projector::Disposition Disposition;
    std::vector<Fact> Facts;
  };
  virtual base::Result<Decoded> Decode(const base::Context& ctx, const RawObservation& raw) = 0;
};

// What one pass did: its count stands also when it failed.
struct RunResult {
  // Sessions whose evidence expired plus observations applied.
  int count = 0;
  base::Error err;
};

inline constexpr int kMaxRunLimit = 1000;

// The engine over one repository, decoder and manifest; it never changes
// after New. The repository and decoder must outlive it.
class Engine {
 public:
  // One pass over at most `limit` (1 to 1000) observations.
  RunResult RunOnce(const base::Context& ctx, int limit) const;

 private:
  friend base::Result<Engine> New(Repository* repository, Decoder* decoder, const Manifest& manifest,
                                  const base::Clock* clock);
  Engine(Repository* repository, Decoder* decoder, Manifest manifest, const base::Clock* clock)
      : repository_(repository), decoder_(decoder), manifest_(std::move(manifest)), clock_(clock) {}

  Repository* repository_;
  Decoder* decoder_;
  Manifest manifest_;
  const base::Clock* clock_;
};

// "invalid projector dependencies" for a missing repository or decoder or an
// invalid manifest; a missing clock means the real one.
base::Result<Engine> New(Repository* repository, Decoder* decoder, const Manifest& manifest,
                         const base::Clock* clock = nullptr);

namespace detail {

// Valid UTF-8 of at most `max` bytes without U+0000.
bool displayText(std::string_view text, size_t max);
// Not empty, display text of at most `max` bytes, no C0 or C1 control.
bool opaqueText(std::string_view text, size_t max);
bool validClaim(const ItemClaim& claim);
bool validContentBlock(const domain::ContentBlock& block);

}  // namespace detail

}  // namespace dravik2::projector
