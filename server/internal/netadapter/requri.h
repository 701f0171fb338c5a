// Request targets read the way the reference HTTP server reads them: the
// request-URI parser (its results and error texts reach the phone through
// the end-to-end gateway), path escaping, and content sniffing for a
// response without a Content-Type.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::netadapter {

// The value of one hexadecimal digit; -1 for any other byte.
int HexDigitValue(char c);

// A parsed request target.
struct RequestURI {
  std::string scheme;     // lower case; "" for an origin-form target
  std::string host;       // of an absolute target, with its port
  std::string path;       // decoded
  std::string raw_path;   // as written
  std::string raw_query;  // after the first "?"
  std::string opaque;     // "scheme:rest" without a "/" after the colon
  bool has_user = false;  // the authority held user information ("user@host")
  bool force_query = false;  // a lone "?" ended the text (raw_query is empty)
  std::string fragment;      // decoded, after the first "#" (ParseURIReference only)
};

// Parses `target` as a request URI ("*", "/path?query", "scheme://host/path",
// "scheme:opaque"); spaces in the path are accepted, control bytes and bad
// escapes are not. Errors read `parse "<target>": <reason>`.
base::Result<RequestURI> ParseRequestURI(std::string_view target);

// Parses `text` as a URL reference, the general form of the reference URL
// parser: the fragment is cut off at the first "#" first, and besides the
// request forms a relative reference ("", "path", "//host/path") is
// accepted. Errors read `parse "<text before #>": <reason>`, or with the
// whole text for a bad escape in the fragment.
base::Result<RequestURI> ParseURIReference(std::string_view text);

// `path` escaped as a URL path: "/" and the path's sub-delimiters stay,
// "%", "?", spaces and every other byte a path may not hold become %XX.
std::string EscapePath(std::string_view path);

// The path of `u` in escaped form: as written when that is a valid escaping
// of it (so "%2F" inside a segment stays), else EscapePath of the decoded path.
std::string EscapedPath(const RequestURI& u);

// The MIME type of `data` by the WHATWG sniffing rules, from at most its
// first 512 bytes; "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace corvanta::netadapter
