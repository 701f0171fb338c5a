#include "base/sqlite/walvfs.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "third_party/sqlite/sqlite3.h"

// SQLite appends a page to the write-ahead log as two writes, the 24-byte
// frame header and then the page, and a system call is the dearest part of a
// small commit. Here a log file gathers writes that continue one another and
// hands them to the kernel as one write:
//   - once the page that follows a commit frame's header is in, so the whole
//     transaction is in the kernel, or its write error fails the commit,
//     before SQLite publishes the commit in the shared-memory index (the only
//     way any other reader, thread or process, learns of the new frames);
//   - before any other operation on the log (a read of its own frames, sync,
//     truncate, size, locks, file controls, close) and before any write that
//     does not continue the gathered range, so the kernel sees the writes in
//     SQLite's order;
//   - before the connection's database file takes or drops a lock, or takes a
//     barrier on or unmaps the shared memory: a rolled-back transaction's
//     gathered frames must be written before the log's write lock passes to
//     another writer;
//   - past kCap bytes, so a large transaction stays bounded (and within the
//     most the unix file layer writes in one call: 128 KiB less one byte).
// A frame header rewritten right after a read of its frame (SQLite restores
// the checksums of frames a transaction overwrote, after its commit frame)
// goes straight through, or nothing would write the last one before the
// commit is published. Logs whose device may tear a sector on power loss are
// padded and synced mid-frame by SQLite; they are not gathered at all, nor is
// a log not tied to a database file of this layer.

namespace base::sqlite::detail {
namespace walvfs {
namespace {

constexpr int kFrameHeader = 24;
constexpr size_t kCap = 0x1ffff;

std::atomic<uint64_t> g_writes{0};
std::atomic<uint64_t> g_pending_at_barrier{0};
std::atomic<bool (*)(const char*)> g_fault{nullptr};

// The head of every file this layer wraps (a database file or its log); the
// real file follows it in the same allocation.
struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  const char* path = nullptr;
  // The connection's database file for a log, its log for a database file.
  File* peer = nullptr;
  bool is_wal = false;
  bool gather = false;
  // Where the last read began, while no write followed it.
  sqlite3_int64 read_at = -1;
  // Where the page of a commit frame whose header was just written begins.
  sqlite3_int64 commit_page_at = -1;
  sqlite3_int64 start = 0;
  std::vector<unsigned char> buf;
};

constexpr size_t kRealOffset = (sizeof(File) + 15) & ~size_t{15};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* R(sqlite3_file* f) { return Of(f)->real; }
const sqlite3_io_methods* M(sqlite3_file* f) { return Of(f)->real->pMethods; }

int WriteReal(File* s, const void* p, int n, sqlite3_int64 off) {
  g_writes.fetch_add(1, std::memory_order_relaxed);
  return s->real->pMethods->xWrite(s->real, p, n, off);
}

// Writes the gathered range; on failure the bytes are dropped.
int Flush(File* s) {
  if (s->buf.empty()) return SQLITE_OK;
  int rc;
  bool (*fault)(const char*) = g_fault.load(std::memory_order_acquire);
  if (fault != nullptr && fault(s->path)) {
    rc = SQLITE_IOERR_WRITE;
  } else {
    rc = WriteReal(s, s->buf.data(), static_cast<int>(s->buf.size()), s->start);
  }
  s->buf.clear();
  return rc;
}

int FlushPeer(sqlite3_file* db) {
  File* wal = Of(db)->peer;
  return wal != nullptr ? Flush(wal) : SQLITE_OK;
}

uint32_t Be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int Close(sqlite3_file* f) {
  File* s = Of(f);
  int rc = s->is_wal ? Flush(s) : SQLITE_OK;
  if (s->peer != nullptr) s->peer->peer = nullptr;
  int rc2 = s->real->pMethods != nullptr ? s->real->pMethods->xClose(s->real) : SQLITE_OK;
  s->~File();
  return rc != SQLITE_OK ? rc : rc2;
}

// ---- the log ----

int WalRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  File* s = Of(f);
  if (int rc = Flush(s)) return rc;
  s->read_at = off;
  return M(f)->xRead(R(f), p, n, off);
}

int WalWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  File* s = Of(f);
  const auto* bytes = static_cast<const unsigned char*>(p);
  const bool ends_commit = off == s->commit_page_at;
  s->commit_page_at = n == kFrameHeader && Be32(bytes + 4) != 0 ? off + n : -1;
  const bool through = !s->gather || (n == kFrameHeader && off == s->read_at) || static_cast<size_t>(n) > kCap;
  s->read_at = -1;
  if (!s->buf.empty() && (through || off != s->start + static_cast<sqlite3_int64>(s->buf.size()) ||
                          s->buf.size() + static_cast<size_t>(n) > kCap)) {
    if (int rc = Flush(s)) {
      s->commit_page_at = -1;
      return rc;
    }
  }
  int rc = SQLITE_OK;
  if (through) {
    rc = WriteReal(s, p, n, off);
  } else {
    if (s->buf.empty()) s->start = off;
    s->buf.insert(s->buf.end(), bytes, bytes + n);
  }
  if (rc == SQLITE_OK && ends_commit) rc = Flush(s);
  return rc;
}

int WalTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xTruncate(R(f), size);
}
int WalSync(sqlite3_file* f, int flags) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xSync(R(f), flags);
}
int WalFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xFileSize(R(f), size);
}
int WalLock(sqlite3_file* f, int level) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xLock(R(f), level);
}
int WalUnlock(sqlite3_file* f, int level) {
  int rc = Flush(Of(f));
  int rc2 = M(f)->xUnlock(R(f), level);
  return rc2 != SQLITE_OK ? rc2 : rc;
}
int WalCheckReservedLock(sqlite3_file* f, int* out) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xCheckReservedLock(R(f), out);
}
int WalFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xFileControl(R(f), op, arg);
}
int WalFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) {
  *pp = nullptr;
  if (int rc = Flush(Of(f))) return rc;
  return M(f)->xFetch(R(f), off, n, pp);
}

// ---- the database file: its own operations pass through; those that other
// connections can observe first write its log's gathered bytes ----

int DbRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return M(f)->xRead(R(f), p, n, off); }
int DbWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) { return M(f)->xWrite(R(f), p, n, off); }
int DbTruncate(sqlite3_file* f, sqlite3_int64 size) { return M(f)->xTruncate(R(f), size); }
int DbSync(sqlite3_file* f, int flags) { return M(f)->xSync(R(f), flags); }
int DbFileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f)->xFileSize(R(f), size); }
int DbLock(sqlite3_file* f, int level) {
  if (int rc = FlushPeer(f)) return rc;
  return M(f)->xLock(R(f), level);
}
int DbUnlock(sqlite3_file* f, int level) {
  int rc = FlushPeer(f);
  int rc2 = M(f)->xUnlock(R(f), level);
  return rc2 != SQLITE_OK ? rc2 : rc;
}
int DbCheckReservedLock(sqlite3_file* f, int* out) {
  if (int rc = FlushPeer(f)) return rc;
  return M(f)->xCheckReservedLock(R(f), out);
}
int DbFileControl(sqlite3_file* f, int op, void* arg) { return M(f)->xFileControl(R(f), op, arg); }
int DbFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** pp) { return M(f)->xFetch(R(f), off, n, pp); }

int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  int rc = FlushPeer(f);
  // An unlock happens whatever the flush gave: a lock kept would stall
  // every other connection.
  if (rc != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) == 0) return rc;
  int rc2 = M(f)->xShmLock(R(f), offset, n, flags);
  return rc2 != SQLITE_OK ? rc2 : rc;
}
void ShmBarrier(sqlite3_file* f) {
  File* wal = Of(f)->peer;
  if (wal != nullptr && !wal->buf.empty()) {
    g_pending_at_barrier.fetch_add(1, std::memory_order_relaxed);
    (void)Flush(wal);  // nowhere to report it; the commit path flushed already
  }
  M(f)->xShmBarrier(R(f));
}
int ShmUnmap(sqlite3_file* f, int del) {
  int rc = FlushPeer(f);
  int rc2 = M(f)->xShmUnmap(R(f), del);
  return rc2 != SQLITE_OK ? rc2 : rc;
}

// Shared by both kinds.
int SectorSize(sqlite3_file* f) { return M(f)->xSectorSize(R(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f)->xDeviceCharacteristics(R(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  return M(f)->xShmMap(R(f), region, size, extend, pp);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return M(f)->xUnfetch(R(f), off, p); }
int WalShmLock(sqlite3_file* f, int offset, int n, int flags) { return M(f)->xShmLock(R(f), offset, n, flags); }
void WalShmBarrier(sqlite3_file* f) { M(f)->xShmBarrier(R(f)); }
int WalShmUnmap(sqlite3_file* f, int del) { return M(f)->xShmUnmap(R(f), del); }

const sqlite3_io_methods kWalMethods = {
    3,          Close,       WalRead,        WalWrite,          WalTruncate,           WalSync,
    WalFileSize, WalLock,    WalUnlock,      WalCheckReservedLock, WalFileControl,     SectorSize,
    DeviceCharacteristics, ShmMap, WalShmLock, WalShmBarrier,  WalShmUnmap,           WalFetch,
    Unfetch,
};

const sqlite3_io_methods kDbMethods = {
    3,          Close,       DbRead,         DbWrite,           DbTruncate,            DbSync,
    DbFileSize, DbLock,      DbUnlock,       DbCheckReservedLock, DbFileControl,       SectorSize,
    DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,        ShmUnmap,              DbFetch,
    Unfetch,
};

// ---- the file system: the wrapped one's, but for which files open here ----

sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = Real(vfs);
  if (name == nullptr || (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) == 0) {
    // Journals and temporary files: the real file in place, nothing between.
    return real->xOpen(real, name, f, flags, out_flags);
  }
  File* s = new (f) File();
  s->base.pMethods = nullptr;
  s->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  s->real->pMethods = nullptr;
  s->path = name;
  int rc = real->xOpen(real, name, s->real, flags, out_flags);
  if (rc == SQLITE_OK && s->real->pMethods != nullptr && s->real->pMethods->iVersion < 3) {
    // Too old to forward the shared-memory calls to: open it unwrapped.
    s->real->pMethods->xClose(s->real);
    s->~File();
    return real->xOpen(real, name, f, flags, out_flags);
  }
  if (rc != SQLITE_OK || s->real->pMethods == nullptr) {
    if (s->real->pMethods != nullptr) s->real->pMethods->xClose(s->real);
    s->~File();
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  s->is_wal = (flags & SQLITE_OPEN_WAL) != 0;
  s->base.pMethods = s->is_wal ? &kWalMethods : &kDbMethods;
  if (s->is_wal) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods == &kDbMethods) {
      File* d = Of(db);
      if (d->peer != nullptr) d->peer->peer = nullptr;
      d->peer = s;
      s->peer = d;
      // SQLite pads and syncs mid-frame unless the device keeps neighbouring
      // bytes intact on power loss; such a log is written as SQLite says.
      s->gather = (d->real->pMethods->xDeviceCharacteristics(d->real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
    }
  }
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return Real(vfs)->xDelete(Real(vfs), name, sync_dir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Real(vfs)->xAccess(Real(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Real(vfs)->xFullPathname(Real(vfs), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Real(vfs)->xDlOpen(Real(vfs), name); }
void DlError(sqlite3_vfs* vfs, int n, char* out) { Real(vfs)->xDlError(Real(vfs), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* h, const char* sym))(void) { return Real(vfs)->xDlSym(Real(vfs), h, sym); }
void DlClose(sqlite3_vfs* vfs, void* h) { Real(vfs)->xDlClose(Real(vfs), h); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) { return Real(vfs)->xRandomness(Real(vfs), n, out); }
int Sleep(sqlite3_vfs* vfs, int us) { return Real(vfs)->xSleep(Real(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* t) { return Real(vfs)->xCurrentTime(Real(vfs), t); }
int GetLastError(sqlite3_vfs* vfs, int n, char* out) { return Real(vfs)->xGetLastError(Real(vfs), n, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* t) { return Real(vfs)->xCurrentTimeInt64(Real(vfs), t); }
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr p) {
  return Real(vfs)->xSetSystemCall(Real(vfs), name, p);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Real(vfs)->xGetSystemCall(Real(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) {
  return Real(vfs)->xNextSystemCall(Real(vfs), name);
}

const char* Register() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* real = sqlite3_vfs_find("unix");
  if (real == nullptr) real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return nullptr;
  static sqlite3_vfs vfs;
  vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "corvanta-walgather";
  vfs.pAppData = real;
  vfs.xOpen = Open;
  vfs.xDelete = Delete;
  vfs.xAccess = Access;
  vfs.xFullPathname = FullPathname;
  vfs.xDlOpen = DlOpen;
  vfs.xDlError = DlError;
  vfs.xDlSym = DlSym;
  vfs.xDlClose = DlClose;
  vfs.xRandomness = Randomness;
  vfs.xSleep = Sleep;
  vfs.xCurrentTime = CurrentTime;
  vfs.xGetLastError = GetLastError;
  if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = SetSystemCall;
    vfs.xGetSystemCall = GetSystemCall;
    vfs.xNextSystemCall = NextSystemCall;
  }
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return vfs.zName;
}

}  // namespace
}  // namespace walvfs

const char* WalVfsName() {
  static const char* const name = walvfs::Register();
  return name;
}

WalVfsCounts WalVfsCountsForTest() {
  return WalVfsCounts{walvfs::g_writes.load(std::memory_order_relaxed),
                      walvfs::g_pending_at_barrier.load(std::memory_order_relaxed)};
}

void SetWalFlushFaultForTest(bool (*fail)(const char* wal_path)) {
  walvfs::g_fault.store(fail, std::memory_order_release);
}

}  // namespace base::sqlite::detail
