// The file routes: the browser's capability and switch, listing, preview,
// stat, rename, make-directory, delete, archive, per-file git, favourites,
// the privacy re-check, and the transfers (upload, download tickets,
// download, content update). All file-system work is the file service's.
#include <array>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/filesvc/filesvc.h"
#include "server/internal/httpapi/v2/idle_body.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/http_common.pb.h"
#include "server/internal/wirepb/http_files.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

using sessionwire::Text;

constexpr int64_t kPreviewDefaultLimit = 5242880;
constexpr int64_t kUpdateBodyLimit = 10551296;  // 10 MiB + 64 KiB
constexpr size_t kDownloadChunk = 64 << 10;

const base::Error& ErrUpdateBodyIdle = base::Sentinel("file update request body idle timeout");

bool filesEnabled(ResponseWriter& w, const Deps& d, bool uploads = false) {
  const filesvc::BrowserCapability cap = d.Files->Capability();
  if (cap.Enabled && (!uploads || cap.UploadEnabled)) return true;
  writeFileError(w, d, filesvc::ErrFilesDisabled);
  return false;
}

bool decodeFileBody(ResponseWriter& w, Request& r, google::protobuf::Message* msg, int64_t limit, const Deps& d) {
  BodyOptions o;
  o.MaxBytes = limit;
  o.InvalidMessage = "invalid request body";
  o.TooLargeMessage = "body too large";
  o.Log = d.Log;
  return decodeProtoBody(w, r, msg, o);
}

// Answers 200 with `msg`, or the file error of `result`.
template <class T, class Convert>
void answer(ResponseWriter& w, const Deps& d, base::Result<T> result, Convert convert) {
  if (!result.ok()) {
    writeFileError(w, d, result.error());
    return;
  }
  auto msg = convert(*result);
  WriteProtoResponse(d.Log, w, 200, msg);
}

void answerOK(ResponseWriter& w, const Deps& d, const base::Error& err) {
  if (err) {
    writeFileError(w, d, err);
    return;
  }
  wire::OkResponse ok;
  ok.set_ok(true);
  WriteProtoResponse(d.Log, w, 200, ok);
}

// ---- conversions ----

wire::FileBrowserCapability wireFileBrowserCapability(const filesvc::BrowserCapability& c) {
  wire::FileBrowserCapability m;
  m.set_enabled(c.Enabled);
  m.set_platform(c.Platform);
  m.set_requires_authorization(c.RequiresAuthorization);
  m.set_upload_enabled(c.UploadEnabled);
  m.set_archive7z_enabled(c.Archive7zEnabled);
  m.set_favorites_enabled(c.FavoritesEnabled);
  return m;
}

void fillFileEntry(wire::FileEntry* m, const filesvc::Entry& e) {
  m->set_name(Text(e.Name));
  m->set_path(Text(e.Path));
  m->set_type(e.Type);
  if (!e.TargetType.empty()) m->set_target_type(e.TargetType);
  m->set_size(e.Size);
  m->set_mode(Text(e.Mode));
  m->set_mod_time(e.ModTime);
  m->set_readable(e.Readable);
  m->set_downloadable(e.Downloadable);
}

wire::FileEntry wireFileEntry(const filesvc::Entry& e) {
  wire::FileEntry m;
  fillFileEntry(&m, e);
  return m;
}

wire::FileListResult wireFileListResult(const filesvc::ListResult& l) {
  wire::FileListResult m;
  m.set_path(Text(l.Path));
  m.set_parent(Text(l.Parent));
  if (!l.HomeDir.empty()) m.set_home_dir(Text(l.HomeDir));
  for (const auto& e : l.Entries) fillFileEntry(m.add_entries(), e);
  m.set_truncated(l.Truncated);
  return m;
}

wire::FilePreviewResult wireFilePreviewResult(const filesvc::PreviewResult& p) {
  wire::FilePreviewResult m;
  m.set_path(Text(p.Path));
  m.set_name(Text(p.Name));
  m.set_type(p.Type);
  m.set_mime(p.MIME);
  m.set_size(p.Size);
  m.set_mod_time(p.ModTime);
  if (p.Offset != 0) m.set_offset(p.Offset);
  if (p.Limit != 0) m.set_limit(p.Limit);
  if (p.Truncated) m.set_truncated(true);
  if (!p.Encoding.empty()) m.set_encoding(p.Encoding);
  if (!p.Content.empty()) m.set_content(Text(p.Content));
  if (p.Binary) m.set_binary(true);
  if (p.PreviewUnavailable) m.set_preview_unavailable(true);
  if (!p.PreviewReason.empty()) m.set_preview_reason(p.PreviewReason);
  if (p.ImageWidth != 0) m.set_image_width(static_cast<int32_t>(p.ImageWidth));
  if (p.ImageHeight != 0) m.set_image_height(static_cast<int32_t>(p.ImageHeight));
  return m;
}

wire::FileStatResult wireFileStatResult(const filesvc::StatResult& s) {
  wire::FileStatResult m;
  m.set_exists(s.Exists);
  if (!s.Name.empty()) m.set_name(Text(s.Name));
  if (!s.Path.empty()) m.set_path(Text(s.Path));
  if (!s.Type.empty()) m.set_type(s.Type);
  if (!s.TargetType.empty()) m.set_target_type(s.TargetType);
  return m;
}

wire::FileGitResult wireFileGitResult(const filesvc::GitResult& g) {
  wire::FileGitResult m;
  m.set_path(Text(g.Path));
  m.set_target(g.Target);
  m.set_action(g.Action);
  m.set_title(Text(g.Title));
  m.set_content(Text(g.Content));
  m.set_truncated(g.Truncated);
  return m;
}

wire::FileGitAvailability wireFileGitAvailability(const filesvc::GitAvailability& g) {
  wire::FileGitAvailability m;
  m.set_path(Text(g.Path));
  m.set_target(g.Target);
  m.set_available(g.Available);
  return m;
}

wire::FileFavoriteList wireFileFavoriteList(const std::vector<filesvc::Favorite>& favs) {
  wire::FileFavoriteList m;
  for (const auto& f : favs) {
    auto* e = m.add_entries();
    e->set_id(f.ID);
    e->set_kind(f.Kind);
    e->set_path(f.Path);
    e->set_name(f.Name);
    e->set_added_at_ms(f.AddedAtMs);
  }
  return m;
}

std::vector<filesvc::FavoriteInput> fileFavoriteInputs(const wire::FileFavoriteAddRequest& req) {
  std::vector<filesvc::FavoriteInput> out;
  for (const auto& e : req.entries()) out.push_back({e.kind(), e.path(), e.name(), e.added_at_ms()});
  return out;
}

wire::FileDownloadTicket wireFileDownloadTicket(const filesvc::DownloadTicket& t) {
  wire::FileDownloadTicket m;
  m.set_ticket(t.Ticket);
  m.set_expires_at(t.ExpiresAt);
  m.set_download_url(t.DownloadURL);
  m.set_name(Text(t.Name));
  m.set_mime(t.MIME);
  m.set_size(t.Size);
  m.set_mod_time(t.ModTime);
  return m;
}

wire::FileUploadResult wireFileUploadResult(const filesvc::UploadResult& u) {
  wire::FileUploadResult m;
  m.set_path(Text(u.Path));
  m.set_name(Text(u.Name));
  m.set_size(u.Size);
  m.set_mod_time(u.ModTime);
  return m;
}

}  // namespace

// ---- errors ----

void writeFileError(ResponseWriter& w, const Deps& d, const base::Error& err) {
  struct row {
    const base::Error* err;
    int status;
    const char* code;
    const char* message;  // null: the failure's text
  };
  static const std::array<row, 18> rows = {{
      {&filesvc::ErrFilesDisabled, 403, "files_disabled", nullptr},
      {&filesvc::ErrFilesystemAccessBlocked, 403, "tcc_blocked", nullptr},
      {&base::ErrPermission, 403, "permission_denied", nullptr},
      {&filesvc::ErrNotFound, 404, "not_found", nullptr},
      {&filesvc::ErrTooLarge, 413, "content_too_large", nullptr},
      {&netadapter::ErrBodyTooLarge, 413, "content_too_large", "content too large"},
      {&filesvc::ErrExists, 409, "conflict", nullptr},
      {&filesvc::ErrInvalidFilename, 400, "invalid_filename", nullptr},
      {&filesvc::ErrNotDirectory, 400, "not_directory", nullptr},
      {&filesvc::ErrDirectoryNotEmpty, 409, "directory_not_empty", nullptr},
      {&filesvc::ErrArchiveFormat, 400, "archive_format_unsupported", nullptr},
      {&filesvc::ErrGitUnavailable, 503, "git_unavailable", nullptr},
      {&filesvc::ErrInvalidFavorite, 400, "invalid_request", nullptr},
      {&filesvc::ErrFavoritesUnavailable, 503, "unavailable", nullptr},
      {&filesvc::ErrNotGitRepository, 400, "not_git_repository", nullptr},
      {&filesvc::ErrGitActionUnsupported, 400, "git_action_unsupported", nullptr},
      {&filesvc::ErrGitFailed, 400, "git_failed", nullptr},
      {&filesvc::ErrNotRegular, 400, "not_regular", nullptr},
  }};
  for (const row& r : rows) {
    if (base::Is(err, *r.err)) {
      writeError(w, d, r.status, r.message ? std::string(r.message) : err.Message(), r.code);
      return;
    }
  }
  StatusAnswer mapped = ServiceErrorToStatus(err);
  if (base::Is(err, netadapter::ErrBodyReadAfterClose)) {
    writeError(w, d, 400, err.Message());
  } else if (base::Is(err, filesvc::ErrOutsideHome)) {
    writeError(w, d, mapped.status, filesvc::ErrOutsideHome.Message(), "outside_home");
  } else {
    writeError(w, d, mapped.status, mapped.message);
  }
}

std::string contentDisposition(std::string_view name) {
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // A space is "%20" (never "+"), like every other escaped byte.
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string uploadFilename(const Request& r) {
  for (std::string v : {queryValue(r, "filename"), r.header.Get("X-Corvanta-Filename")}) {
    std::string_view t = base::text::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(base::text::TrimSpace(r.header.Get("X-Filename")));
}

base::Error copyDownload(ResponseWriter& w, filesvc::ReadCloser& reader, int64_t size) {
  std::string buf(kDownloadChunk, '\0');
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = reader.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Errorf("file ended after %d of %d bytes", size - left, size);
    if (base::Error err = w.Write(std::string_view(buf.data(), *n))) return err;
    left -= static_cast<int64_t>(*n);
  }
  // The declared length has gone out; a file that grew since the ticket was
  // issued is cut there, or the response framing would break.
  char extra;
  auto more = reader.Read(std::span<char>(&extra, 1));
  if (more.ok() && *more > 0) return base::Errorf("file is longer than its declared %d bytes", size);
  return {};
}

// ---- handlers ----

void handleFileCapability(ResponseWriter& w, Request&, const Deps& d) {
  auto msg = wireFileBrowserCapability(d.Files->Capability());
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleFileEnable(ResponseWriter& w, Request&, const Deps& d) {
  answer(w, d, d.Files->Enable(), wireFileBrowserCapability);
}

void handleFileList(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  filesvc::ListOptions o;
  o.Hidden = parseBoolQuery(r, "hidden");
  o.Limit = parseIntQuery(r, "limit", 1000);
  answer(w, d, d.Files->List(r.ctx, queryValue(r, "path"), o), wireFileListResult);
}

void handleFilePreview(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  filesvc::PreviewOptions o;
  o.Offset = parseInt64Query(r, "offset", 0);
  o.Limit = parseInt64Query(r, "limit", kPreviewDefaultLimit);
  answer(w, d, d.Files->Preview(r.ctx, queryValue(r, "path"), o), wireFilePreviewResult);
}

void handleFileStat(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  answer(w, d, d.Files->Stat(r.ctx, queryValue(r, "path")), wireFileStatResult);
}

void handleFileRename(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileRenameRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->Rename(r.ctx, req.path(), {req.new_name()}), wireFileEntry);
}

void handleFileMkdir(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileMkdirRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->Mkdir(r.ctx, req.path(), {req.name()}), wireFileEntry);
}

void handleFileDelete(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileDeleteRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answerOK(w, d, d.Files->Delete(r.ctx, req.path(), {req.kind()}));
}

void handleFileArchive(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileArchiveRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->Archive(r.ctx, req.path(), {req.format()}), wireFileEntry);
}

void handleFileGitAvailability(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileGitAvailabilityRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->GitAvailability(r.ctx, req.path(), {req.target()}), wireFileGitAvailability);
}

void handleFileGit(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileGitRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->Git(r.ctx, req.path(), {req.target(), req.action()}), wireFileGitResult);
}

void handleFileFavorites(ResponseWriter& w, Request&, const Deps& d) {
  answer(w, d, d.Files->Favorites(), wireFileFavoriteList);
}

void handleFileFavoritesAdd(ResponseWriter& w, Request& r, const Deps& d) {
  wire::FileFavoriteAddRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->AddFavorites(fileFavoriteInputs(req)), wireFileFavoriteList);
}

void handleFileFavoritesRemove(ResponseWriter& w, Request& r, const Deps& d) {
  wire::FileFavoriteRemoveRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->RemoveFavorite(req.kind(), req.path()), wireFileFavoriteList);
}

void handleFileTCCRecheck(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  answerOK(w, d, d.Files->Recheck(r.ctx));
}

void handleFileUpload(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d, /*uploads=*/true)) return;
  filesvc::UploadOptions o;
  o.Mode = std::string(base::text::TrimSpace(queryValue(r, "mode")));
  const int64_t limit = filesvc::UploadSizeLimitForMode(o.Mode);
  if (r.content_length > limit) {
    writeFileError(w, d, filesvc::ErrTooLarge);
    return;
  }
  // One byte of slack lets the service tell a body of unknown length that
  // is over the limit.
  auto body = LimitBody(r.body, limit + 1);
  struct closer {
    std::shared_ptr<netadapter::Body>& b;
    ~closer() { (void)b->Close(); }
  } close_body{body};
  o.Filename = uploadFilename(r);
  o.Overwrite = parseBoolQuery(r, "overwrite");
  o.ContentType = std::string(base::text::TrimSpace(r.header.Get("Content-Type")));
  o.Size = r.content_length;
  o.Reader = body;
  o.TokenHash = requestTokenHash(r);
  answer(w, d, d.Files->Upload(r.ctx, queryValue(r, "path"), o), wireFileUploadResult);
}

void handleFileDownloadTicket(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  wire::FileDownloadTicketRequest req;
  if (!decodeFileBody(w, r, &req, 0, d)) return;
  answer(w, d, d.Files->IssueDownloadTicket(r.ctx, req.path()), wireFileDownloadTicket);
}

void handleFileDownload(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  auto opened = d.Files->OpenDownload(r.ctx, queryValue(r, "ticket"));
  if (!opened.ok()) {
    writeFileError(w, d, opened.error());
    return;
  }
  filesvc::Download& dl = *opened;
  struct closer {
    std::shared_ptr<filesvc::ReadCloser>& reader;
    ~closer() {
      if (reader) (void)reader->Close();
    }
  } close_reader{dl.Reader};
  auto& h = w.header();
  h.Set("Content-Type", dl.MIME.empty() ? "application/octet-stream" : dl.MIME);
  h.Set("Content-Disposition", contentDisposition(dl.Name));
  h.Set("Content-Length", std::to_string(dl.Size));
  w.WriteHeader(200);
  base::Error err = dl.Reader ? copyDownload(w, *dl.Reader, dl.Size) : base::New("no file reader");
  if (err) d.Log->Warnf("HTTP", "file download copy failed: name=%q size=%d err=%v", dl.Name, dl.Size, err);
}

void handleFileUpdate(ResponseWriter& w, Request& r, const Deps& d) {
  if (!filesEnabled(w, d)) return;
  scopedIdleBody guard(r, w, 30 * base::Second, ErrUpdateBodyIdle);
  wire::FileUpdateRequest req;
  if (!decodeFileBody(w, r, &req, kUpdateBodyLimit, d)) return;
  // The call's own limit starts once the body is in.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 10 * base::Second);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } release{cancel};
  if (base::Error err = ctx.Err()) {
    writeFileError(w, d, err);
    return;
  }
  answer(w, d, d.Files->Update(ctx, req.path(), {req.content()}), wireFileEntry);
}

}  // namespace corvanta::httpapi::v2::detail
