#include <cstdint>
#include <optional>
#include <string>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using authority::ActivationAttestation;
using base::Errorf;

namespace detail {

namespace {

constexpr base::base64::Encoding kRawURL = base::base64::RawURLEncoding.Strict();
constexpr uint64_t kMaxStoredUint = static_cast<uint64_t>(INT64_MAX);

// A time given across the store boundary: set and not before 1970.
bool SetAndNotBefore1970(const base::Time& t) { return !t.IsZero() && t.UnixMilliseconds() >= 0; }

// The checkpoint table of a ledger kind, or empty for any other text.
std::string_view LedgerTable(std::string_view kind) {
  if (kind == kLedgerSecurity) return "security_ledger_checkpoint";
  if (kind == kLedgerPrivacy) return "privacy_ledger_checkpoint";
  return {};
}

// The epoch and head rules of a checkpoint, without its time.
base::Error ValidateLedgerHead(const LedgerCheckpoint& c) {
  if (c.Epoch == 0 && !c.HeadHash.empty()) return Errorf("zero epoch has a hash");
  bool all_zero = c.HeadHash.find_first_not_of('\0') == std::string::npos;
  if (c.Epoch > kMaxStoredUint || (c.Epoch != 0 && (c.HeadHash.size() != base::crypto::kSha256Size || all_zero))) {
    return Errorf("invalid ledger head");
  }
  return {};
}

// The time that a stored RFC 3339 text stands for, when it is exactly the
// canonical text of that time.
bool ParseCanonical(std::string_view text, base::Time* out) {
  base::Result<base::Time> t = base::ParseRFC3339Nano(text);
  if (!t.ok() || canonicalTimestamp(*t) != text) return false;
  *out = *t;
  return true;
}

// Signatures, keys and origins that a stored activation row carries beside
// its own columns.
struct StoredActivation {
  ActivationAttestation attestation;
  std::string public_key;
  std::optional<std::string> deactivated_at;
};

// The columns shared by the current-activation query and the chain check.
constexpr std::string_view kActivationColumns =
    "SELECT origins.origin_server_id, identity.catalog_authority_id, activation.startup_epoch,\n"
    "\t\tactivation.writer_incarnation_id, activation.activated_at_rfc3339,\n"
    "\t\tidentity.authority_key_fingerprint, activation.authority_signature, identity.authority_public_key,\n"
    "\t\tactivation.deactivated_at_rfc3339\n"
    "\t\tFROM authority_activations AS activation\n"
    "\t\tJOIN origin_servers AS origins ON origins.origin_id = activation.origin_id\n"
    "\t\tJOIN local_server_identity AS identity\n"
    "\t\t\tON identity.origin_id = activation.origin_id AND identity.singleton = 1\n";

// Reads one activation row; `activated_at` is left as text for the caller's
// own checks.
base::Error ScanActivation(rowScanner& row, StoredActivation* out, std::string* activated_at, int64_t* epoch) {
  base::sqlite::Blob signature, key;
  ActivationAttestation& a = out->attestation;
  base::Error e = row.Scan(&a.OriginServerID, &a.CatalogAuthorityID, epoch, &a.WriterIncarnationID, activated_at,
                           &a.AuthorityKeyFingerprint, &signature, &key, &out->deactivated_at);
  a.Signature = std::move(signature.bytes);
  out->public_key = std::move(key.bytes);
  if (*epoch > 0) a.StartupEpoch = static_cast<uint64_t>(*epoch);
  return e;
}

// The checks every stored activation passes after its own fields were read.
base::Error VerifyStoredActivation(const StoredActivation& s) {
  if (base::Error e = validateActivation(s.attestation)) {
    return Errorf("%w: stored activation: %v", ErrSchemaCorrupt, e);
  }
  if (base::Error e = authority::VerifyActivation(s.public_key, s.attestation)) {
    return Errorf("%w: stored activation signature: %v", ErrSchemaCorrupt, e);
  }
  return {};
}

}  // namespace

std::string canonicalTimestamp(const base::Time& t) { return t.UTC().FormatRFC3339Nano(); }

bool validRawBase64(std::string_view text, size_t length) {
  base::Result<std::string> raw = kRawURL.Decode(text);
  return raw.ok() && raw->size() == length && kRawURL.Encode(*raw) == text;
}

base::Error validateLocalIdentity(const LocalServerIdentity& identity) {
  if (auto id = domain::ParseOriginServerID(identity.OriginServerID); !id.ok()) return id.error();
  if (!validRawBase64(identity.CatalogAuthorityID, 16)) return Errorf("catalog authority id is invalid");
  if (identity.AuthorityPublicKey.size() != 32) return Errorf("authority public key is invalid");
  if (!validRawBase64(identity.AuthorityKeyFingerprint, 32)) return Errorf("authority key fingerprint is invalid");
  if (kRawURL.Encode(base::crypto::Sha256(identity.AuthorityPublicKey)) != identity.AuthorityKeyFingerprint) {
    return Errorf("authority key fingerprint does not match public key");
  }
  if (!SetAndNotBefore1970(identity.InitializedAt)) return Errorf("identity initialization time is required");
  return {};
}

base::Error validateActivation(const ActivationAttestation& a) {
  if (auto id = domain::ParseOriginServerID(a.OriginServerID); !id.ok()) return id.error();
  if (auto id = authority::ParseCatalogAuthorityID(a.CatalogAuthorityID); !id.ok()) return id.error();
  if (a.StartupEpoch < 1 || a.StartupEpoch > kMaxStoredUint) return Errorf("activation startup epoch is invalid");
  if (auto id = authority::ParseWriterIncarnationID(a.WriterIncarnationID); !id.ok()) return id.error();
  if (!SetAndNotBefore1970(a.ActivatedAt)) return Errorf("activation time is required");
  if (!validRawBase64(a.AuthorityKeyFingerprint, 32)) return Errorf("activation authority key fingerprint is invalid");
  if (a.Signature.size() != 64) return Errorf("activation authority signature is invalid");
  return {};
}

base::Error validateLedgerCheckpoint(const LedgerCheckpoint& c) {
  if (base::Error e = ValidateLedgerHead(c)) return e;
  if (c.Epoch == 0 || !SetAndNotBefore1970(c.AppliedAt)) return Errorf("invalid ledger checkpoint time");
  return {};
}

bool equalLocalIdentity(const LocalServerIdentity& a, const LocalServerIdentity& b) {
  return a.OriginServerID == b.OriginServerID && a.CatalogAuthorityID == b.CatalogAuthorityID &&
         a.AuthorityPublicKey == b.AuthorityPublicKey && a.AuthorityKeyFingerprint == b.AuthorityKeyFingerprint &&
         a.InitializedAt.UnixMilliseconds() == b.InitializedAt.UnixMilliseconds();
}

bool equalActivation(const ActivationAttestation& a, const ActivationAttestation& b) {
  return a.OriginServerID == b.OriginServerID && a.CatalogAuthorityID == b.CatalogAuthorityID &&
         a.StartupEpoch == b.StartupEpoch && a.WriterIncarnationID == b.WriterIncarnationID &&
         canonicalTimestamp(a.ActivatedAt) == canonicalTimestamp(b.ActivatedAt) &&
         a.AuthorityKeyFingerprint == b.AuthorityKeyFingerprint && a.Signature == b.Signature;
}

base::Result<LocalServerIdentity> queryLocalIdentity(const base::Context& ctx, queryer& q) {
  LocalServerIdentity id;
  base::sqlite::Blob key;
  int64_t initialized_ms = 0;
  base::Error e = q.QueryRow(ctx,
                             "SELECT origins.origin_server_id,\n"
                             "\t\tidentity.catalog_authority_id, identity.authority_public_key,\n"
                             "\t\tidentity.authority_key_fingerprint, identity.initialized_at_unix_ms\n"
                             "\t\tFROM local_server_identity AS identity\n"
                             "\t\tJOIN origin_servers AS origins ON origins.origin_id = identity.origin_id\n"
                             "\t\tWHERE identity.singleton = 1")
                      .Scan(&id.OriginServerID, &id.CatalogAuthorityID, &key, &id.AuthorityKeyFingerprint,
                            &initialized_ms);
  if (base::Is(e, base::sqlite::ErrNoRows)) return ErrLocalIdentityNotFound;
  if (e) return Errorf("query local identity: %w", e);
  if (auto origin = domain::ParseOriginServerID(id.OriginServerID); !origin.ok()) {
    return Errorf("%w: stored origin: %v", ErrSchemaCorrupt, origin.error());
  }
  id.AuthorityPublicKey = std::move(key.bytes);
  id.InitializedAt = base::Time::UnixMilli(initialized_ms);
  if (base::Error v = validateLocalIdentity(id)) return Errorf("%w: stored local identity: %v", ErrSchemaCorrupt, v);
  return id;
}

base::Result<ActivationAttestation> queryCurrentActivation(const base::Context& ctx, queryer& q) {
  StoredActivation s;
  std::string activated_at;
  int64_t epoch = 0;
  base::sqlite::Row row = q.QueryRow(ctx, std::string(kActivationColumns) +
                                      "\t\tWHERE activation.deactivated_at_rfc3339 IS NULL");
  base::Error e = ScanActivation(row, &s, &activated_at, &epoch);
  if (base::Is(e, base::sqlite::ErrNoRows)) return ErrActivationNotFound;
  if (e) return Errorf("query current activation: %w", e);
  if (!domain::ParseOriginServerID(s.attestation.OriginServerID).ok() || epoch <= 0) {
    return Errorf("%w: stored activation", ErrSchemaCorrupt);
  }
  if (!ParseCanonical(activated_at, &s.attestation.ActivatedAt)) {
    return Errorf("%w: stored activation time", ErrSchemaCorrupt);
  }
  if (base::Error v = VerifyStoredActivation(s)) return v;
  return std::move(s.attestation);
}

base::Result<LedgerCheckpoint> queryLedgerCheckpoint(const base::Context& ctx, queryer& q, std::string_view table) {
  int64_t epoch = 0, applied_ms = 0;
  base::sqlite::Blob head;
  base::Error e = q.QueryRow(ctx, "SELECT epoch, head_hash, applied_at_unix_ms FROM " + std::string(table) +
                                      "\n\t\tWHERE singleton = 1")
                      .Scan(&epoch, &head, &applied_ms);
  if (base::Is(e, base::sqlite::ErrNoRows)) return LedgerCheckpoint{};
  if (e) return Errorf("query %s: %w", table, e);
  if (epoch <= 0) return Errorf("%w: stored %s epoch", ErrSchemaCorrupt, table);
  LedgerCheckpoint c{static_cast<uint64_t>(epoch), std::move(head.bytes), base::Time::UnixMilli(applied_ms)};
  if (base::Error v = validateLedgerCheckpoint(c)) return Errorf("%w: stored %s: %v", ErrSchemaCorrupt, table, v);
  return c;
}

base::Error verifyStoredIdentityAndActivation(const base::Context& ctx, queryer& q) {
  base::Result<LocalServerIdentity> id = queryLocalIdentity(ctx, q);
  if (!id.ok() && id.error() != ErrLocalIdentityNotFound) return id.error();
  int64_t origins = 0, activations = 0, current = 0, security = 0, privacy = 0, fences = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT\n"
                                 "\t\t(SELECT count(*) FROM origin_servers),\n"
                                 "\t\t(SELECT count(*) FROM authority_activations),\n"
                                 "\t\t(SELECT count(*) FROM authority_activations WHERE deactivated_at_rfc3339 IS "
                                 "NULL),\n"
                                 "\t\t(SELECT count(*) FROM security_ledger_checkpoint),\n"
                                 "\t\t(SELECT count(*) FROM privacy_ledger_checkpoint),\n"
                                 "\t\t(SELECT count(*) FROM deletion_fences)")
                          .Scan(&origins, &activations, &current, &security, &privacy, &fences)) {
    return Errorf("inspect stored identity state: %w", e);
  }
  if (!id.ok()) {
    if (origins == 0 && activations == 0 && security == 0 && privacy == 0 && fences == 0) return {};
    return Errorf("%w: persistent state exists without local identity", ErrSchemaCorrupt);
  }
  if (origins != 1 || current > 1 || (current == 0) != (activations == 0)) {
    return Errorf("%w: invalid origin/activation cardinality", ErrSchemaCorrupt);
  }
  if (fences > 0) {
    base::Result<LedgerCheckpoint> checkpoint = queryLedgerCheckpoint(ctx, q, LedgerTable(kLedgerPrivacy));
    if (!checkpoint.ok()) return checkpoint.error();
    int64_t highest = 0;
    if (base::Error e = q.QueryRow(ctx, "SELECT COALESCE(MAX(privacy_epoch), 0)\n\t\t\tFROM deletion_fences")
                            .Scan(&highest)) {
      return Errorf("inspect deletion fence epoch: %w", e);
    }
    if (checkpoint->Epoch == 0 || checkpoint->Epoch < static_cast<uint64_t>(highest)) {
      return Errorf("%w: deletion fence is ahead of privacy checkpoint", ErrSchemaCorrupt);
    }
  }
  if (activations > 0) return verifyAllStoredActivations(ctx, q);
  return {};
}

base::Error verifyAllStoredActivations(const base::Context& ctx, queryer& q) {
  base::Result<base::sqlite::Rows> rows =
      q.Query(ctx, std::string(kActivationColumns) + "\t\tORDER BY activation.startup_epoch");
  if (!rows.ok()) return Errorf("query stored activations: %w", rows.error());
  bool any = false;
  std::optional<std::string> previous_deactivated_at;
  while (rows->Next()) {
    StoredActivation s;
    std::string activated_at;
    int64_t epoch = 0;
    if (base::Error e = ScanActivation(*rows, &s, &activated_at, &epoch)) {
      return Errorf("scan stored activation: %w", e);
    }
    if (!domain::ParseOriginServerID(s.attestation.OriginServerID).ok() || epoch <= 0 ||
        !ParseCanonical(activated_at, &s.attestation.ActivatedAt)) {
      return Errorf("%w: stored activation fields", ErrSchemaCorrupt);
    }
    if (any && previous_deactivated_at != activated_at) {
      return Errorf("%w: activation replacement chain", ErrSchemaCorrupt);
    }
    base::Time ignored;
    if (s.deactivated_at.has_value() && !ParseCanonical(*s.deactivated_at, &ignored)) {
      return Errorf("%w: stored deactivation time", ErrSchemaCorrupt);
    }
    if (base::Error v = VerifyStoredActivation(s)) return v;
    any = true;
    previous_deactivated_at = s.deactivated_at;
  }
  if (base::Error e = rows->Err()) return Errorf("read stored activations: %w", e);
  if (!any || previous_deactivated_at.has_value()) return Errorf("%w: missing current activation", ErrSchemaCorrupt);
  return {};
}

}  // namespace detail

base::Result<bool> Store::InitializeLocalIdentity(const base::Context& ctx, const LocalServerIdentity& identity) {
  return detail::absentIfClosed(InitializeLocalIdentityOpen(ctx, identity), ErrInvalidDatabasePath);
}

base::Result<LocalServerIdentity> Store::LocalIdentity(const base::Context& ctx) {
  return detail::absentIfClosed(LocalIdentityOpen(ctx), ErrInvalidDatabasePath);
}

base::Result<ActivationAttestation> Store::CurrentActivation(const base::Context& ctx) {
  return detail::absentIfClosed(CurrentActivationOpen(ctx), ErrInvalidDatabasePath);
}

base::Error Store::ReplaceActivation(const base::Context& ctx, std::string_view expected,
                                     const ActivationAttestation& next) {
  return detail::absentIfClosed(ReplaceActivationOpen(ctx, expected, next), ErrInvalidDatabasePath);
}

base::Result<LedgerCheckpoint> Store::ReadLedgerCheckpoint(const base::Context& ctx, std::string_view kind) {
  return detail::absentIfClosed(ReadLedgerCheckpointOpen(ctx, kind), ErrInvalidDatabasePath);
}

base::Result<bool> Store::CompareAndSwapLedgerCheckpoint(const base::Context& ctx, std::string_view kind,
                                                         const LedgerCheckpoint& expected,
                                                         const LedgerCheckpoint& next) {
  return detail::absentIfClosed(CompareAndSwapLedgerCheckpointOpen(ctx, kind, expected, next),
                                ErrInvalidDatabasePath);
}

base::Result<bool> Store::InitializeLocalIdentityOpen(const base::Context& ctx, const LocalServerIdentity& identity) {
  if (!db) return ErrInvalidDatabasePath;
  if (base::Error e = detail::validateLocalIdentity(identity)) return e;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin identity initialization: %w", tx.error());
  base::Result<LocalServerIdentity> stored = detail::queryLocalIdentity(ctx, **tx);
  if (stored.ok()) {
    if (detail::equalLocalIdentity(*stored, identity)) return false;
    return ErrLocalIdentityConflict;
  }
  if (stored.error() != ErrLocalIdentityNotFound) return stored.error();
  int64_t ms = identity.InitializedAt.UnixMilliseconds();
  auto origin = (*tx)->Exec(ctx, "INSERT INTO origin_servers\n\t\t(origin_server_id, created_at_unix_ms) VALUES (?, ?)",
                            identity.OriginServerID, ms);
  if (!origin.ok()) return Errorf("insert local origin: %w", origin.error());
  if (auto ins = (*tx)->Exec(ctx,
                             "INSERT INTO local_server_identity\n"
                             "\t\t(singleton, origin_id, catalog_authority_id, authority_public_key,\n"
                             "\t\t authority_key_fingerprint, initialized_at_unix_ms)\n"
                             "\t\tVALUES (1, ?, ?, ?, ?, ?)",
                             origin->last_insert_id, identity.CatalogAuthorityID,
                             base::sqlite::Blob{identity.AuthorityPublicKey}, identity.AuthorityKeyFingerprint, ms);
      !ins.ok()) {
    return Errorf("insert local identity: %w", ins.error());
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit identity initialization: %w", e);
  return true;
}

base::Result<LocalServerIdentity> Store::LocalIdentityOpen(const base::Context& ctx) {
  if (!db) return ErrInvalidDatabasePath;
  return detail::queryLocalIdentity(ctx, *db);
}

base::Result<ActivationAttestation> Store::CurrentActivationOpen(const base::Context& ctx) {
  if (!db) return ErrInvalidDatabasePath;
  return detail::queryCurrentActivation(ctx, *db);
}

base::Error Store::ReplaceActivationOpen(const base::Context& ctx, std::string_view expected,
                                     const ActivationAttestation& next) {
  if (!db) return ErrInvalidDatabasePath;
  if (base::Error e = detail::validateActivation(next)) return e;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin activation replacement: %w", tx.error());
  base::Result<LocalServerIdentity> id = detail::queryLocalIdentity(ctx, **tx);
  if (!id.ok()) return id.error();
  if (next.OriginServerID != id->OriginServerID || next.CatalogAuthorityID != id->CatalogAuthorityID ||
      next.AuthorityKeyFingerprint != id->AuthorityKeyFingerprint) {
    return ErrLocalIdentityConflict;
  }
  if (base::Error e = authority::VerifyActivation(id->AuthorityPublicKey, next)) {
    return Errorf("verify authority activation: %w", e);
  }
  base::Result<ActivationAttestation> current = detail::queryCurrentActivation(ctx, **tx);
  if (current.ok() && detail::equalActivation(*current, next)) return {};
  if (!current.ok() && current.error() != ErrActivationNotFound) return current.error();
  std::string_view current_id = current.ok() ? std::string_view(current->WriterIncarnationID) : std::string_view();
  if (expected != current_id) return ErrActivationConflict;
  int64_t highest = 0;
  if (base::Error e = (*tx)->QueryRow(ctx,
                                      "SELECT COALESCE(MAX(activation.startup_epoch), 0)\n"
                                      "\t\tFROM authority_activations AS activation\n"
                                      "\t\tJOIN local_server_identity AS identity\n"
                                      "\t\t\tON identity.origin_id = activation.origin_id AND identity.singleton = 1")
                          .Scan(&highest)) {
    return Errorf("query activation epoch: %w", e);
  }
  if (next.StartupEpoch <= static_cast<uint64_t>(highest)) return ErrActivationConflict;
  std::string activated_at = detail::canonicalTimestamp(next.ActivatedAt);
  if (current.ok()) {
    auto closed = (*tx)->Exec(ctx,
                              "UPDATE authority_activations\n"
                              "\t\t\tSET deactivated_at_rfc3339 = ?, close_reason = 'superseded'\n"
                              "\t\t\tWHERE deactivated_at_rfc3339 IS NULL AND writer_incarnation_id = ?",
                              activated_at, expected);
    if (!closed.ok()) return Errorf("close current activation: %w", closed.error());
    if (closed->rows_affected != 1) return ErrActivationConflict;
  }
  if (auto ins = (*tx)->Exec(ctx,
                             "INSERT INTO authority_activations\n"
                             "\t\t(origin_id, startup_epoch, writer_incarnation_id, activated_at_rfc3339,\n"
                             "\t\t authority_signature)\n"
                             "\t\tSELECT identity.origin_id, ?, ?, ?, ?\n"
                             "\t\tFROM local_server_identity AS identity WHERE identity.singleton = 1",
                             next.StartupEpoch, next.WriterIncarnationID, activated_at,
                             base::sqlite::Blob{next.Signature});
      !ins.ok()) {
    return Errorf("insert authority activation: %w", ins.error());
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit activation replacement: %w", e);
  return {};
}

base::Result<LedgerCheckpoint> Store::ReadLedgerCheckpointOpen(const base::Context& ctx, std::string_view kind) {
  std::string_view table = detail::LedgerTable(kind);
  if (table.empty()) return Errorf("invalid ledger kind");
  if (!db) return ErrInvalidDatabasePath;
  return detail::queryLedgerCheckpoint(ctx, *db, table);
}

base::Result<bool> Store::CompareAndSwapLedgerCheckpointOpen(const base::Context& ctx, std::string_view kind,
                                                         const LedgerCheckpoint& expected,
                                                         const LedgerCheckpoint& next) {
  std::string_view table = detail::LedgerTable(kind);
  if (table.empty()) return Errorf("invalid ledger kind");
  if (base::Error e = detail::ValidateLedgerHead(expected)) return Errorf("invalid expected ledger checkpoint: %w", e);
  if (base::Error e = detail::validateLedgerCheckpoint(next)) return Errorf("invalid next ledger checkpoint: %w", e);
  if (!db) return ErrInvalidDatabasePath;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin %s checkpoint update: %w", kind, tx.error());
  if (auto id = detail::queryLocalIdentity(ctx, **tx); !id.ok()) return id.error();
  base::Result<LedgerCheckpoint> current = detail::queryLedgerCheckpoint(ctx, **tx, table);
  if (!current.ok()) return current.error();
  if (current->Epoch == next.Epoch && current->HeadHash == next.HeadHash) return false;
  if (current->Epoch != expected.Epoch || current->HeadHash != expected.HeadHash || next.Epoch <= current->Epoch) {
    return ErrLedgerCheckpointConflict;
  }
  int64_t ms = next.AppliedAt.UnixMilliseconds();
  base::sqlite::Blob head{next.HeadHash};
  base::Result<base::sqlite::ExecResult> wrote =
      current->Epoch == 0
          ? (*tx)->Exec(ctx,
                        "INSERT INTO " + std::string(table) +
                            "\n\t\t\t(singleton, epoch, head_hash, applied_at_unix_ms) VALUES (1, ?, ?, ?)",
                        next.Epoch, head, ms)
          : (*tx)->Exec(ctx,
                        "UPDATE " + std::string(table) +
                            "\n\t\t\tSET epoch = ?, head_hash = ?, applied_at_unix_ms = ?\n\t\t\tWHERE singleton = 1 "
                            "AND epoch = ? AND head_hash = ?",
                        next.Epoch, head, ms, current->Epoch, base::sqlite::Blob{current->HeadHash});
  if (!wrote.ok()) return Errorf("write %s ledger checkpoint: %w", kind, wrote.error());
  if (wrote->rows_affected != 1) return ErrLedgerCheckpointConflict;
  if (base::Error e = (*tx)->Commit()) return Errorf("commit %s ledger checkpoint: %w", kind, e);
  return true;
}

}  // namespace dravik2::storage::sqlite
