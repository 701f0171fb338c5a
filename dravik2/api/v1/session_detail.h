// What goes on inside one agent session beyond its catalogue entry: its
// runtimes, the tool calls in progress, the current turn, its parent relation
// and five metadata facts with their provenance, freshness and privacy.
// Every key of these records is required when decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::api::v1 {

struct RuntimeIdentity {
  std::string RuntimeID;       // "rt_" and 32 hexadecimal digits
  std::string Provider;        // an agent kind
  std::string Kind;            // "job", "worker" or "process"
  std::string NativeIdentity;  // "id_" and 32 hexadecimal digits
  std::string Generation;      // "started:" and a count without leading zeros

  static constexpr detail::DecodeSpec kDecode{"decode runtime identity", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("runtime_id", r.RuntimeID, kRequired);
    v.Text("provider", r.Provider, kRequired);
    v.Text("kind", r.Kind, kRequired);
    v.Text("native_identity", r.NativeIdentity, kRequired);
    v.Text("generation", r.Generation, kRequired);
  }
};

struct RuntimeDetail {
  RuntimeIdentity Identity;
  std::string Activity;  // "idle", "waiting" or "working"
  std::string WaitReason;
  base::Time ObservedAt;

  static constexpr detail::DecodeSpec kDecode{"decode runtime detail", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Record("identity", r.Identity, kRequired);
    v.Text("activity", r.Activity, kRequired);
    v.Text("wait_reason", r.WaitReason, kRequired);
    v.Time("observed_at", r.ObservedAt, kRequired);
  }

  base::Error Validate() const;
};

struct ToolCall {
  std::string CallID;
  std::string Name;
  base::Time StartedAt;
  std::string CorrelationQuality;  // "exact" or "anonymous"

  static constexpr detail::DecodeSpec kDecode{"decode tool call", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("call_id", r.CallID, kRequired);
    v.Text("name", r.Name, kRequired);
    v.Time("started_at", r.StartedAt, kRequired);
    v.Text("correlation_quality", r.CorrelationQuality, kRequired);
  }

  base::Error Validate() const;
};

struct TurnCorrelation {
  std::string TurnID;
  base::Time ObservedAt;

  static constexpr detail::DecodeSpec kDecode{"decode turn correlation", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("turn_id", r.TurnID, kRequired);
    v.Time("observed_at", r.ObservedAt, kRequired);
  }
};

struct SessionRelation {
  std::string Kind;              // "none" or "parent"
  std::string Status;            // "none", or with a parent "resolved", "unresolved", "self", "cycle"
  std::string ParentSessionRef;  // exactly when resolved

  static constexpr detail::DecodeSpec kDecode{"decode session relation", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("kind", r.Kind, kRequired);
    v.Text("status", r.Status, kRequired);
    v.Text("parent_session_ref", r.ParentSessionRef, kRequired);
  }

  base::Error Validate() const;
};

struct MetadataValue {
  std::string Value;
  std::string Provenance;
  std::string Freshness;
  std::string Capability;
  std::string Privacy;
  base::Time ObservedAt;

  static constexpr detail::DecodeSpec kDecode{"decode metadata value", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("value", r.Value, kRequired);
    v.Text("provenance", r.Provenance, kRequired);
    v.Text("freshness", r.Freshness, kRequired);
    v.Text("capability", r.Capability, kRequired);
    v.Text("privacy", r.Privacy, kRequired);
    v.Time("observed_at", r.ObservedAt, kRequired);
  }

  base::Error Validate() const;
};

struct SessionMetadata {
  MetadataValue Model;
  MetadataValue ProviderVersion;
  MetadataValue Repository;
  MetadataValue Branch;
  MetadataValue Worktree;

  static constexpr detail::DecodeSpec kDecode{"decode session metadata", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Record("model", r.Model, kRequired);
    v.Record("provider_version", r.ProviderVersion, kRequired);
    v.Record("repository", r.Repository, kRequired);
    v.Record("branch", r.Branch, kRequired);
    v.Record("worktree", r.Worktree, kRequired);
  }
};

struct SessionDetail {
  std::string SchemaVersion;
  std::string GlobalSessionID;
  uint64_t DetailVersion = 0;  // not 0
  // Present, at most 256 each, ascending by runtime id and by call id.
  std::optional<std::vector<RuntimeDetail>> Runtimes;
  std::optional<std::vector<ToolCall>> ActiveTools;
  std::optional<TurnCorrelation> CurrentTurn;  // written as null when absent
  SessionRelation Relation;
  SessionMetadata Metadata;

  static constexpr detail::DecodeSpec kDecode{"decode session detail", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("global_session_id", r.GlobalSessionID, kRequired);
    v.Uint64("detail_version", r.DetailVersion, kRequired);
    v.Records("runtimes", r.Runtimes, kRequired);
    v.Records("active_tools", r.ActiveTools, kRequired);
    v.Record("current_turn", r.CurrentTurn, kRequired);
    v.Record("relation", r.Relation, kRequired);
    v.Record("metadata", r.Metadata, kRequired);
  }

  // Decodes without validating.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

// The record of a domain detail, in the given order (not sorted); a metadata
// fact without a value becomes the unknown value. Validated.
std::pair<SessionDetail, base::Error> NewSessionDetail(const domain::SessionDetail& detail);

}  // namespace dravik2::api::v1
