// HTTP header fields: multi-valued, names compared without regard to case,
// kept in the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::netadapter {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a value under `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value under `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);
// True when one comma-separated element of any of `values` equals `token`
// ignoring case ("Connection: keep-alive, Upgrade" has "upgrade").
bool HasToken(const std::vector<std::string>& values, std::string_view token);
// The canonical form of a header name ("content-type" becomes
// "Content-Type"); a name holding a byte that is not a token character is
// returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view name);

}  // namespace corvanta::netadapter
