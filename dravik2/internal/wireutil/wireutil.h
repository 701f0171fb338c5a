// JSON checks shared by the bridge's record decoders, its providers, the hook
// entry point and the loopback API.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace dravik2::wireutil {

// Nothing when `data` is exactly one valid JSON value in which no object
// repeats a key (compared after unescaping) and at most 128 containers are
// open at once; otherwise the syntax error, "duplicate JSON object key %q" or
// "JSON nesting exceeds 128". The one implementation is base's.
inline base::Error RejectDuplicateJSONKeys(std::string_view data) { return base::json::RejectDuplicateJSONKeys(data); }

}  // namespace dravik2::wireutil
