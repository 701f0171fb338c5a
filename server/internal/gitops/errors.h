// Errors of the git operations service that callers match by identity.
#pragma once

#include "base/error/error.h"

namespace corvanta::gitops {

inline const base::Error& ErrInvalidRequest = base::Sentinel("gitops: invalid request");
inline const base::Error& ErrBusy = base::Sentinel("gitops: git execute is busy");
inline const base::Error& ErrProcessStartFailed = base::Sentinel("gitops: process start failed");

}  // namespace corvanta::gitops
