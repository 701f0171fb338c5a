// The error kinds of the bridge's directory code. Callers test for the kind,
// not the text: a failure wraps the kind with ": " and a detail.
#pragma once

#include "base/error/error.h"

namespace dravik2::config {

inline const base::Error& ErrInvalidPaths = base::Sentinel("invalid dravik2 paths");
inline const base::Error& ErrProductionLifecycleBusy = base::Sentinel("dravik2 production lifecycle is busy");
inline const base::Error& ErrScopeLockBusy = base::Sentinel("dravik2 scope lock is busy");

}  // namespace dravik2::config
