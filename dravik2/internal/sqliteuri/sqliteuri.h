// The file URL on which the bridge's SQLite connection strings are built:
// "file://" + escaped absolute path + "?" + form-encoded query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravik2::sqliteuri {

// Query parameters: names written in byte order, the values of one name in
// the order they were added.
class Values {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The form encoding ("a=b&c=d"), escaping as query components.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct URL {
  std::string scheme;
  std::string path;
  std::string raw_query;
  // scheme "://" escaped path ["?" raw_query]
  std::string String() const;
};

// A "file" URL of `path`; `separator` is the platform's path separator.
URL FileURL(std::string_view path, char separator = '/');

// The path escaping of URLs: unreserved characters and "$&+,/:;=@" stay,
// everything else becomes %XX.
std::string EscapePath(std::string_view path);
// Undoes %XX escapes ("+" stays); false when an escape is malformed.
bool UnescapePath(std::string_view path, std::string* out);
// Form escaping of one query component (space as "+").
std::string EscapeQuery(std::string_view s);
// Parses a form-encoded query; false when an escape is malformed.
bool ParseQuery(std::string_view query, Values* out);

}  // namespace dravik2::sqliteuri
