#include "dravik2/internal/ingest/ingest.h"

namespace dravik2::ingest {

namespace {

bool validFileSourceVersion(std::string_view v) {
  return detail::validOpaque(v) && v.size() <= kMaxFileSourceVersionBytes;
}

}  // namespace

base::Error FileSource::Validate() const {
  if (Binding.Validate() || Binding.SourceKind != kSourceClaudeTranscript || !validFileSourceVersion(SourceVersion) ||
      !detail::validOpaque(StreamID)) {
    return ErrInvalidEnvelope;
  }
  return {};
}

base::Error FileScanBatch::Validate() const {
  if (Source.Validate() || !detail::validOpaque(FileIdentity)) return ErrInvalidEnvelope;
  if (Records.size() > kMaxBatchRecords) return ErrInvalidEnvelope;
  if (Expected.Generation > kMaxStoredUint || Expected.Offset > kMaxStoredUint || CompleteOffset > kMaxStoredUint) {
    return ErrInvalidEnvelope;
  }
  // A reset moves to the next generation, which must still fit.
  if (Reset && Expected.Generation == kMaxStoredUint) return ErrInvalidEnvelope;
  if (Expected.Generation != 0) {
    if (!validFileSourceVersion(Expected.SourceVersion) || !detail::validOpaque(Expected.FileIdentity)) {
      return ErrInvalidEnvelope;
    }
  } else if (Expected != FileCheckpoint{} || Reset) {
    // A first commit starts from nothing and is never a reset.
    return ErrInvalidEnvelope;
  }
  uint64_t position = Reset ? 0 : Expected.Offset;
  for (const FileRecord& r : Records) {
    if (r.Offset != position || r.EndOffset <= r.Offset || r.EndOffset > kMaxStoredUint) return ErrInvalidEnvelope;
    if (!detail::validRecordTime(r.ObservedAt) || !detail::validPayload(r.Payload)) return ErrInvalidEnvelope;
    position = r.EndOffset;
  }
  if (position != CompleteOffset) return ErrInvalidEnvelope;
  return {};
}

}  // namespace dravik2::ingest
