// Rooted directory handles: base/fs's, under the name the bridge's directory
// code uses.
#pragma once

#include "base/fs/rooted.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::config {

using RootedDir = base::fs::RootedDir;

namespace detail {
using base::fs::detail::SetOpenat2MissingForTest;
}  // namespace detail

}  // namespace dravik2::config
