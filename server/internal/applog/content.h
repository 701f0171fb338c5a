// The mark that keeps typed input and screen text out of log lines.
#pragma once

#include <string_view>

#include "base/context/context.h"

namespace corvanta::applog {

// What is logged in place of marked content.
inline constexpr std::string_view kRedactedContent = "<redacted>";

// A child of `ctx` carrying the content-redaction mark: commands run under it
// carry keystrokes or screen text that must never reach a log line.
base::Context WithContentRedaction(const base::Context& ctx);
// Whether `ctx` carries the mark (the value true under the logger's key).
bool ContentRedacted(const base::Context& ctx);
// `content` (a command text, a window name), or "<redacted>" under the mark.
std::string_view ContentForLog(const base::Context& ctx, std::string_view content);

namespace detail {
// The key of the mark.
const base::ContextKey& contentRedactionKey();
}  // namespace detail

}  // namespace corvanta::applog
