#include "server/internal/filesvc/filesvc.h"

namespace corvanta::filesvc {

int64_t UploadSizeLimitForMode(std::string_view mode) { return mode == "agent" ? kAgentUploadLimit : kUploadLimit; }

base::Result<std::vector<Favorite>> Unavailable::AddFavorites(const std::vector<FavoriteInput>&) {
  return ErrFilesDisabled;
}
base::Result<Entry> Unavailable::Archive(const base::Context&, const std::string&, const ArchiveOptions&) {
  return ErrFilesDisabled;
}
BrowserCapability Unavailable::Capability() { return {}; }
base::Error Unavailable::Delete(const base::Context&, const std::string&, const DeleteOptions&) {
  return ErrFilesDisabled;
}
base::Result<BrowserCapability> Unavailable::Enable() { return ErrFilesDisabled; }
base::Result<std::vector<Favorite>> Unavailable::Favorites() { return ErrFilesDisabled; }
base::Result<GitResult> Unavailable::Git(const base::Context&, const std::string&, const GitOptions&) {
  return ErrFilesDisabled;
}
base::Result<GitAvailability> Unavailable::GitAvailability(const base::Context&, const std::string&,
                                                             const GitAvailabilityOptions&) {
  return ErrFilesDisabled;
}
base::Result<DownloadTicket> Unavailable::IssueDownloadTicket(const base::Context&, const std::string&) {
  return ErrFilesDisabled;
}
base::Result<ListResult> Unavailable::List(const base::Context&, const std::string&, const ListOptions&) {
  return ErrFilesDisabled;
}
base::Result<Entry> Unavailable::Mkdir(const base::Context&, const std::string&, const MkdirOptions&) {
  return ErrFilesDisabled;
}
base::Result<Download> Unavailable::OpenDownload(const base::Context&, const std::string&) {
  return ErrFilesDisabled;
}
base::Result<PreviewResult> Unavailable::Preview(const base::Context&, const std::string&, const PreviewOptions&) {
  return ErrFilesDisabled;
}
base::Error Unavailable::Recheck(const base::Context&) { return ErrFilesDisabled; }
base::Result<std::vector<Favorite>> Unavailable::RemoveFavorite(const std::string&, const std::string&) {
  return ErrFilesDisabled;
}
base::Result<Entry> Unavailable::Rename(const base::Context&, const std::string&, const RenameOptions&) {
  return ErrFilesDisabled;
}
base::Result<StatResult> Unavailable::Stat(const base::Context&, const std::string&) { return ErrFilesDisabled; }
base::Result<Entry> Unavailable::Update(const base::Context&, const std::string&, const UpdateOptions&) {
  return ErrFilesDisabled;
}
base::Result<UploadResult> Unavailable::Upload(const base::Context&, const std::string&, const UploadOptions&) {
  return ErrFilesDisabled;
}

}  // namespace corvanta::filesvc
