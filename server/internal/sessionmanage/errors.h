// Errors of agent session management that callers match by identity.
#pragma once

#include "base/error/error.h"

namespace corvanta::sessionmanage {

inline const base::Error& ErrInvalidRequest = base::Sentinel("sessionmanage: invalid request");
inline const base::Error& ErrUnavailable = base::Sentinel("sessionmanage: unavailable");

}  // namespace corvanta::sessionmanage
