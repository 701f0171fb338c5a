// Errors of the bridge's read queries that callers act on.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"

namespace dravik2::query {

// The reader's cursor or snapshot no longer holds: it must read the newest
// page again. Carries the resync reason ("invalid_cursor", "source_replaced"
// or "snapshot_expired") through code that returns plain errors; find it
// with base::As<TranscriptResyncError>.
class TranscriptResyncError : public base::ErrorNode {
 public:
  explicit TranscriptResyncError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return "dravik2 transcript snapshot changed: " + Reason; }

  std::string Reason;
};

inline base::Error NewTranscriptResyncError(std::string reason) {
  return base::Error(std::make_shared<TranscriptResyncError>(std::move(reason)));
}

}  // namespace dravik2::query
