// Errors of the file service that callers match by identity.
#pragma once

#include "base/error/error.h"

namespace corvanta::filesvc {

inline const base::Error& ErrBadPath = base::Sentinel("bad path");
inline const base::Error& ErrOutsideHome = base::Sentinel("path outside home");
inline const base::Error& ErrNotRegular = base::Sentinel("not a regular file");
inline const base::Error& ErrNotFound = base::Sentinel("file not found");
inline const base::Error& ErrTooLarge = base::Sentinel("content too large");
inline const base::Error& ErrExists = base::Sentinel("file already exists");
inline const base::Error& ErrInvalidFilename = base::Sentinel("invalid filename");
inline const base::Error& ErrNotDirectory = base::Sentinel("not a directory");
inline const base::Error& ErrDirectoryNotEmpty = base::Sentinel("directory not empty");
inline const base::Error& ErrArchiveFormat = base::Sentinel("archive format unsupported");
inline const base::Error& ErrGitUnavailable = base::Sentinel("git unavailable");
inline const base::Error& ErrNotGitRepository = base::Sentinel("not a git repository");
inline const base::Error& ErrGitActionUnsupported = base::Sentinel("git action unsupported");
inline const base::Error& ErrGitFailed = base::Sentinel("git failed");
inline const base::Error& ErrInvalidDownloadTicket = base::Sentinel("invalid download ticket");
inline const base::Error& ErrDownloadTicketExpired = base::Sentinel("download ticket expired");
inline const base::Error& ErrFilesDisabled = base::Sentinel("files disabled");
inline const base::Error& ErrFilesystemAccessBlocked = base::Sentinel("filesystem access blocked");
inline const base::Error& ErrFilesystemAccessProbeBusy = base::Sentinel("filesystem access probe busy");
inline const base::Error& ErrInvalidFavorite = base::Sentinel("invalid favorite");
inline const base::Error& ErrFavoritesUnavailable = base::Sentinel("favorites unavailable");

}  // namespace corvanta::filesvc
