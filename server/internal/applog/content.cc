#include "server/internal/applog/content.h"

namespace corvanta::applog {

namespace detail {

const base::ContextKey& contentRedactionKey() {
  static const base::ContextKey key;
  return key;
}

}  // namespace detail

base::Context WithContentRedaction(const base::Context& ctx) {
  return base::WithValue(ctx, detail::contentRedactionKey(), true);
}

bool ContentRedacted(const base::Context& ctx) {
  const bool* mark = ctx.Value<bool>(detail::contentRedactionKey());
  return mark != nullptr && *mark;
}

std::string_view ContentForLog(const base::Context& ctx, std::string_view content) {
  return ContentRedacted(ctx) ? kRedactedContent : content;
}

}  // namespace corvanta::applog
