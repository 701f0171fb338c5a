// The file service as the HTTP API sees it: its records, its operations
// and the upload size limits; and the service to plug in while the file
// browser is not built (every operation refused as "files disabled").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/filesvc/errors.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::filesvc {

// An open byte stream that its receiver closes.
using ReadCloser = netadapter::Body;

inline constexpr int64_t kAgentUploadLimit = 10485760;  // 10 MiB
inline constexpr int64_t kUploadLimit = 52428800;       // 50 MiB
// The largest upload for an upload mode: "agent" has the smaller limit.
int64_t UploadSizeLimitForMode(std::string_view mode);

struct BrowserCapability {
  bool Enabled = false;
  std::string Platform;
  bool RequiresAuthorization = false;
  bool UploadEnabled = false;
  bool Archive7zEnabled = false;
  bool FavoritesEnabled = false;
};

struct Entry {
  std::string Name;
  std::string Path;
  std::string Type;
  std::string TargetType;
  int64_t Size = 0;
  std::string Mode;
  std::string ModTime;
  bool Readable = false;
  bool Downloadable = false;
};

struct ListOptions {
  bool Hidden = false;
  int Limit = 0;
};
struct ListResult {
  std::string Path;
  std::string Parent;
  std::string HomeDir;
  std::vector<Entry> Entries;
  bool Truncated = false;
};

struct PreviewOptions {
  int64_t Offset = 0;
  int64_t Limit = 0;
};
struct PreviewResult {
  std::string Path;
  std::string Name;
  std::string Type;
  std::string MIME;
  int64_t Size = 0;
  std::string ModTime;
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool Truncated = false;
  std::string Encoding;
  std::string Content;
  bool Binary = false;
  bool PreviewUnavailable = false;
  std::string PreviewReason;
  int64_t ImageWidth = 0;
  int64_t ImageHeight = 0;
};

struct StatResult {
  bool Exists = false;
  std::string Name;
  std::string Path;
  std::string Type;
  std::string TargetType;
};

struct RenameOptions {
  std::string NewName;
};
struct MkdirOptions {
  std::string Name;
};
struct DeleteOptions {
  std::string Kind;
};
struct ArchiveOptions {
  std::string Format;
};
struct UpdateOptions {
  std::string Content;
};

struct GitOptions {
  std::string Target;
  std::string Action;
};
struct GitResult {
  std::string Path;
  std::string Target;
  std::string Action;
  std::string Title;
  std::string Content;
  bool Truncated = false;
};
struct GitAvailabilityOptions {
  std::string Target;
};
struct GitAvailability {
  std::string Path;
  std::string Target;
  bool Available = false;
};

struct Favorite {
  std::string ID;
  std::string Kind;
  std::string Path;
  std::string Name;
  int64_t AddedAtMs = 0;
};
struct FavoriteInput {
  std::string Kind;
  std::string Path;
  std::string Name;
  int64_t AddedAtMs = 0;
};

struct DownloadTicket {
  std::string Ticket;
  std::string ExpiresAt;
  std::string DownloadURL;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  std::string ModTime;
};
// An opened download; the receiver owns and closes Reader.
struct Download {
  std::string Path;
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  base::Time ModTime;
  std::shared_ptr<ReadCloser> Reader;
};

struct UploadOptions {
  std::string Mode;
  std::string Filename;
  bool Overwrite = false;
  std::string ContentType;
  int64_t Size = -1;  // -1 when the length is not declared
  std::shared_ptr<ReadCloser> Reader;
  std::string TokenHash;
};
struct UploadResult {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string ModTime;
};

// The file service's operations. Safe for concurrent calls.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<std::vector<Favorite>> AddFavorites(const std::vector<FavoriteInput>& inputs) = 0;
  virtual base::Result<Entry> Archive(const base::Context& ctx, const std::string& path, const ArchiveOptions& o) = 0;
  virtual BrowserCapability Capability() = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& path, const DeleteOptions& o) = 0;
  virtual base::Result<BrowserCapability> Enable() = 0;
  virtual base::Result<std::vector<Favorite>> Favorites() = 0;
  virtual base::Result<GitResult> Git(const base::Context& ctx, const std::string& path, const GitOptions& o) = 0;
  virtual base::Result<filesvc::GitAvailability> GitAvailability(const base::Context& ctx, const std::string& path,
                                                          const GitAvailabilityOptions& o) = 0;
  virtual base::Result<DownloadTicket> IssueDownloadTicket(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<ListResult> List(const base::Context& ctx, const std::string& path, const ListOptions& o) = 0;
  virtual base::Result<Entry> Mkdir(const base::Context& ctx, const std::string& path, const MkdirOptions& o) = 0;
  virtual base::Result<Download> OpenDownload(const base::Context& ctx, const std::string& ticket) = 0;
  virtual base::Result<PreviewResult> Preview(const base::Context& ctx, const std::string& path,
                                              const PreviewOptions& o) = 0;
  virtual base::Error Recheck(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Favorite>> RemoveFavorite(const std::string& kind, const std::string& path) = 0;
  virtual base::Result<Entry> Rename(const base::Context& ctx, const std::string& path, const RenameOptions& o) = 0;
  virtual base::Result<StatResult> Stat(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<Entry> Update(const base::Context& ctx, const std::string& path, const UpdateOptions& o) = 0;
  virtual base::Result<UploadResult> Upload(const base::Context& ctx, const std::string& path,
                                            const UploadOptions& o) = 0;
};

// The service of a server without a file browser: the capability reports
// the browser, uploads and favourites off, and every other operation,
// Enable included, fails with ErrFilesDisabled.
class Unavailable : public Service {
 public:
  base::Result<std::vector<Favorite>> AddFavorites(const std::vector<FavoriteInput>&) override;
  base::Result<Entry> Archive(const base::Context&, const std::string&, const ArchiveOptions&) override;
  BrowserCapability Capability() override;
  base::Error Delete(const base::Context&, const std::string&, const DeleteOptions&) override;
  base::Result<BrowserCapability> Enable() override;
  base::Result<std::vector<Favorite>> Favorites() override;
  base::Result<GitResult> Git(const base::Context&, const std::string&, const GitOptions&) override;
  base::Result<filesvc::GitAvailability> GitAvailability(const base::Context&, const std::string&,
                                                  const GitAvailabilityOptions&) override;
  base::Result<DownloadTicket> IssueDownloadTicket(const base::Context&, const std::string&) override;
  base::Result<ListResult> List(const base::Context&, const std::string&, const ListOptions&) override;
  base::Result<Entry> Mkdir(const base::Context&, const std::string&, const MkdirOptions&) override;
  base::Result<Download> OpenDownload(const base::Context&, const std::string&) override;
  base::Result<PreviewResult> Preview(const base::Context&, const std::string&, const PreviewOptions&) override;
  base::Error Recheck(const base::Context&) override;
  base::Result<std::vector<Favorite>> RemoveFavorite(const std::string&, const std::string&) override;
  base::Result<Entry> Rename(const base::Context&, const std::string&, const RenameOptions&) override;
  base::Result<StatResult> Stat(const base::Context&, const std::string&) override;
  base::Result<Entry> Update(const base::Context&, const std::string&, const UpdateOptions&) override;
  base::Result<UploadResult> Upload(const base::Context&, const std::string&, const UploadOptions&) override;
};

}  // namespace corvanta::filesvc
