// The unit of the durable observation ledger: an observation envelope wraps
// one raw payload a provider produced with the binding that names who
// produced it. Envelopes are archived under the SHA-256 of their canonical
// JSON, so that encoding is fixed byte for byte. Also the records of
// incremental scans of append-only source files and the store interface that
// commits them.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/internal/domain/identity.h"

namespace dravik2::ingest {

inline constexpr std::string_view kSchemaVersion = "dv2.observation.v1";
// Texts that are not free-form: 1 to this many bytes.
inline constexpr size_t kMaxOpaqueBytes = 256;
// A file source's version is stored in a narrower column.
inline constexpr size_t kMaxFileSourceVersionBytes = 128;
inline constexpr size_t kMaxPayloadBytes = 1 << 20;
inline constexpr size_t kMaxBatchRecords = 1000;
// Epochs, generations and offsets stay within a signed 64-bit column.
inline constexpr uint64_t kMaxStoredUint = 9223372036854775807ULL;

// Every validation failure; the millisecond rule wraps it.
inline const base::Error& ErrInvalidEnvelope = base::Sentinel("invalid observation envelope");
// A stream that has no checkpoint yet; scanners take it as the zero checkpoint.
inline const base::Error& ErrFileCheckpointNotFound = base::Sentinel("file source checkpoint not found");
// The stored checkpoint is not the one the batch expected, or the batch
// contradicts it.
inline const base::Error& ErrFileCheckpointConflict = base::Sentinel("file source checkpoint conflict");

// What kind of source a payload came from.
using SourceKind = std::string;
inline constexpr std::string_view kSourceClaudeHook = "claude_hook";
inline constexpr std::string_view kSourceClaudeTranscript = "claude_transcript";
inline constexpr std::string_view kSourceClaudeAgentsSnapshot = "claude_agents_snapshot";
bool IsValidSourceKind(std::string_view kind);

// A SHA-256 value.
using Hash = std::array<uint8_t, 32>;

// Who produced an observation. The agent kind and the source kind are not
// checked against each other: decoders refuse what they cannot read.
struct Binding {
  std::string InstallationID;
  uint64_t InstallationEpoch = 0;
  std::string ScopeHandle;
  std::string ProviderInstanceID;
  domain::AgentKind AgentKind;
  ingest::SourceKind SourceKind;
  uint64_t CapabilityGeneration = 0;

  base::Error Validate() const;
  bool operator==(const Binding&) const = default;
};

// One observation.
struct Envelope {
  std::string SchemaVersion;
  ingest::Binding Binding;
  // The producer's id for this delivery; the store deduplicates on it.
  std::string DeliveryID;
  std::string SourceVersion;
  // UTC, whole milliseconds, not before 1970.
  base::Time ObservedAt;
  // Optional; left out of the encoding when empty.
  std::string SourceOrder;
  // One JSON value as the provider wrote it.
  std::string Payload;

  // The first failing check gives ErrInvalidEnvelope itself; an instant finer
  // than a millisecond (checked last) gives it wrapped with the reason.
  base::Error Validate() const;
};

// The canonical JSON: compact, members in declared order, "<" ">" "&"
// U+2028 U+2029 escaped, the payload's strings and numbers kept as written.
base::Result<std::string> Canonical(const Envelope& envelope);

// SHA-256 of Canonical; its failure is returned unchanged.
base::Result<Hash> Digest(const Envelope& envelope);

// One scanned stream of an append-only file.
struct FileSource {
  ingest::Binding Binding;
  std::string SourceVersion;
  std::string StreamID;

  base::Error Validate() const;
  bool operator==(const FileSource&) const = default;
};

// How far a stream has been committed. The zero value stands for a stream
// with nothing committed.
struct FileCheckpoint {
  // 1 after the first commit; one more at every reset of the file.
  uint64_t Generation = 0;
  // The end of the last complete record committed.
  uint64_t Offset = 0;
  std::string SourceVersion;
  std::string FileIdentity;
  // SHA-256 of the file's first Offset bytes.
  Hash PrefixHash{};

  bool operator==(const FileCheckpoint&) const = default;
};

// One record found in a file: bytes [Offset, EndOffset), the line end
// included in a line-framed file.
struct FileRecord {
  uint64_t Offset = 0;
  uint64_t EndOffset = 0;
  base::Time ObservedAt;
  std::string Payload;
};

// One scan pass over one file, committed as a whole.
struct FileScanBatch {
  FileSource Source;
  // The commit succeeds only while the stored checkpoint still equals it.
  FileCheckpoint Expected;
  // The file was replaced, shortened or rewritten: the scan restarted at 0
  // under the next generation.
  bool Reset = false;
  std::string FileIdentity;
  uint64_t CompleteOffset = 0;
  Hash PrefixHash{};
  // In file order, covering [start, CompleteOffset) without gap or overlap.
  std::vector<FileRecord> Records;

  // ErrInvalidEnvelope on any failure. PrefixHash is not checked.
  base::Error Validate() const;
};

// The result of a commit.
struct FileScanCommit {
  FileCheckpoint Checkpoint;
  // One ingest sequence number per record, in record order.
  std::vector<uint64_t> RawCommits;
};

// Where a provider's file scanner keeps its progress.
class FileScanStore {
 public:
  virtual ~FileScanStore() = default;
  // Archives every record and moves the checkpoint from batch.Expected, in
  // one transaction.
  virtual base::Result<FileScanCommit> CommitFileScan(const base::Context& ctx, const FileScanBatch& batch) = 0;
  // The stored checkpoint, or ErrFileCheckpointNotFound.
  virtual base::Result<FileCheckpoint> LoadFileCheckpoint(const base::Context& ctx, const FileSource& source) = 0;
};

namespace detail {

// 1 to 256 bytes of valid UTF-8 without U+0000-U+001F or U+007F-U+009F.
bool validOpaque(std::string_view text);
// Not the zero instant, in the UTC zone, and no part finer than a millisecond.
bool validRecordTime(const base::Time& t);
// 1 to 1 MiB holding exactly one JSON value.
bool validPayload(std::string_view payload);

}  // namespace detail

}  // namespace dravik2::ingest
