// Turns raw evidence from agents' files and hooks into the values that
// session details carry: runtime identities that name a running agent without
// exposing its process details, metadata values with their provenance and
// privacy labels, repository URLs without credentials, and opaque digests that
// stand for sensitive texts such as branch names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::detailutil {

inline const base::Error& ErrInvalidRuntimeEvidence = base::Sentinel("invalid runtime identity evidence");

// The identity of a running agent: its id and native identity are digests, so
// no process detail leaves the machine. Fails for an unknown agent or runtime
// kind, a native identity that is not clean text of at most 1,024 bytes, and a
// zero or pre-1970 start time.
base::Result<domain::RuntimeIdentity> Runtime(std::string_view agent_kind, std::string_view runtime_kind,
                                              std::string_view native_identity, base::Time started_at);

// A fresh, supported value observed at `observed_at` (UTC, whole
// milliseconds); the unknown value when `value` is not clean text of at most
// 2,048 bytes or the time is zero or before 1970.
domain::MetadataValue Metadata(std::string_view value, std::string_view provenance, std::string_view privacy,
                               base::Time observed_at);

// Nothing known: empty value, "unknown" labels, 1970-01-01T00:00:00Z.
domain::MetadataValue UnknownMetadata();

// An https or ssh URL with a host, without user information and fragment;
// nothing for anything else (the "user@host:path" short form included).
std::optional<std::string> SanitizeRepository(std::string_view raw);

// `prefix` + "_" + a digest of `value` under `prefix`; empty unless the prefix
// is clean text of at most 64 bytes and the value of at most 2,048.
std::string OpaqueSummary(std::string_view prefix, std::string_view value);

}  // namespace dravik2::detailutil
