// Errors of the bridge runtime's reads that callers match by identity
// (beside ErrRuntimeUnavailable and ErrInvalidRequest of changes.h).
#pragma once

#include "base/error/error.h"

namespace dravik2 {

inline const base::Error& ErrSessionNotFound = base::Sentinel("dravik2 session not found");
inline const base::Error& ErrInvalidSessionTitle = base::Sentinel("dravik2 invalid session title");
inline const base::Error& ErrInvalidCatalogCursor = base::Sentinel("invalid dravik2 catalog cursor");

}  // namespace dravik2
