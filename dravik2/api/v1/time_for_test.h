// Shared by this package's tests.
#pragma once

#include "base/time/time.h"

namespace dravik2::api::v1 {

// The time an RFC 3339 text names; the text must be valid.
inline base::Time At(const char* text) { return *base::ParseRFC3339Nano(text); }

}  // namespace dravik2::api::v1
