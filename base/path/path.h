// Lexical helpers for slash-separated paths; nothing here touches the file
// system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace base::path {

// Returned by Match for a malformed pattern.
inline const base::Error& ErrBadPattern = base::Sentinel("syntax error in pattern");

// The shortest equivalent path: repeated slashes collapsed, "." elements
// dropped, "x/.." pairs removed, ".." at the root dropped; "." when empty.
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(const std::vector<std::string>& elems);
std::string Join(std::initializer_list<std::string_view> elems);
template <class... Parts>
  requires(std::is_convertible_v<const Parts&, std::string_view> && ...)
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// The last element, trailing slashes ignored; "." for "" and "/" for slashes only.
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// The suffix from the last "." of the last element; "" when it has none.
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Splits after the last slash: dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// Whether `name` matches the shell pattern: '*' and '?' never match '/',
// classes "[abc]", "[a-z]", "[^a-z]", and '\' escapes. A malformed pattern
// gives ErrBadPattern, also when the match failed before reaching the fault.
base::Result<bool> Match(std::string_view pattern, std::string_view name);

// A relative path that, joined to `base_path`, is lexically equal to
// `target_path`. Both must be absolute or both relative, and the result must
// not depend on what a ".." left in `base_path` stands for.
base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path);

}  // namespace base::path
