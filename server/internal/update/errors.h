// Errors of the self-update that callers match by identity.
#pragma once

#include "base/error/error.h"

namespace corvanta::update {

inline const base::Error& ErrCheckFailed = base::Sentinel("update check failed");
inline const base::Error& ErrInvalidChannel = base::Sentinel("invalid update channel");
inline const base::Error& ErrDownloadFailed = base::Sentinel("update download failed");
inline const base::Error& ErrChecksumMismatch = base::Sentinel("update checksum verification failed");
inline const base::Error& ErrSignatureInvalid = base::Sentinel("update signature verification failed");
inline const base::Error& ErrUpdateInProgress = base::Sentinel("update already in progress");
inline const base::Error& ErrUnsupportedPlatform = base::Sentinel("unsupported platform for upgrade");
inline const base::Error& ErrUnsupportedArch = base::Sentinel("unsupported architecture for upgrade");
inline const base::Error& ErrStoreManaged =
    base::Sentinel("corvanta-server is installed from Microsoft Store; updates are managed by Microsoft Store");

}  // namespace corvanta::update
