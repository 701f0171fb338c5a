// Errors of the hc client that callers match by identity, and the typed
// failure of one hc request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace corvanta::hc {

inline const base::Error& ErrLayoutWriteConflict = base::Sentinel("hc layout write kept conflicting");
inline const base::Error& ErrWorkspaceTargetNotFound = base::Sentinel("hc workspace target not found");

// A failed hc request: its class ("not_found", "unavailable", "disconnected",
// "deadline", "canceled", ...), operation, the server's kind, code, message
// and hint, and the cause.
class Error : public base::ErrorNode {
 public:
  Error() = default;
  // "hc <op>: <message or cause or class>".
  std::string Message() const override {
    std::string detail = !Message_.empty() ? Message_ : Err ? Err.Message() : Class;
    return Op.empty() ? "hc: " + detail : "hc " + Op + ": " + detail;
  }
  std::vector<base::Error> Causes() const override {
    if (Err) return {Err};
    return {};
  }

  std::string Class;
  std::string Op;
  std::string Kind;
  std::string Code;
  std::string Message_;  // the server's message (Message is the error text)
  std::string Hint;
  base::Error Err;
};

}  // namespace corvanta::hc
