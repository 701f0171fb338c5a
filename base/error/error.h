// Error values: a null Error is success; a failure carries its message and
// zero or more wrapped causes. Sentinels made by New match by identity.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace base {

class Error;

// One node of an error tree. Typed errors derive from it and add fields.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The wrapped causes, in order (empty for a leaf).
  virtual std::vector<Error> Causes() const;
  // Extra matching beyond identity, e.g. an errno node matching ErrNotExist.
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True for a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The message; "" for success.
  std::string Message() const;
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A leaf error with a fixed message (a sentinel when stored and compared).
Error New(std::string_view text);
// A sentinel for a global: the returned error is never destroyed, so a thread
// still running while the process exits can copy it safely. Hold it as
// `inline const base::Error& ErrX = base::Sentinel("...")`; it matches by
// identity like New.
const Error& Sentinel(std::string_view text);
// The same for a typed sentinel node.
const Error& Sentinel(std::shared_ptr<const ErrorNode> node);
// An error with `message` wrapping `causes` (what Errorf builds for %w).
Error Wrapped(std::string message, std::vector<Error> causes);
// Messages joined with "\n", wrapping every non-null error; null when all are null.
Error Join(std::vector<Error> errs);
inline Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

// Direct causes of `err`.
std::vector<Error> Unwrap(const Error& err);
// Walks the cause tree depth first: identity or ErrorNode::Matches.
bool Is(const Error& err, const Error& target);

// The first node of type T in the cause tree (depth first, pre-order).
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& cause : err.node()->Causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Sentinels of OS failures.
extern const Error& ErrNotExist;    // "file does not exist"
extern const Error& ErrExist;       // "file already exists"
extern const Error& ErrPermission;  // "permission denied"
extern const Error& ErrClosed;      // "file already closed"

// The reason text of an errno inside OS error messages ("no such file or
// directory"); "errno N" where there is none.
std::string ErrnoText(int errnum);

// A bare errno failure; matches the sentinels above.
class ErrnoError : public ErrorNode {
 public:
  explicit ErrnoError(int errnum) : errnum_(errnum) {}
  int errnum() const { return errnum_; }
  std::string Message() const override;
  bool Matches(const Error& target) const override;

 private:
  int errnum_;
};
Error Errno(int errnum);

// "<op> <path>: <cause>"
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Error& cause() const { return cause_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, path_;
  Error cause_;
};
Error PathErr(std::string op, std::string path, int errnum);
Error PathErr(std::string op, std::string path, Error cause);

// "<syscall>: <cause>"
class SyscallError : public ErrorNode {
 public:
  SyscallError(std::string syscall, Error cause) : syscall_(std::move(syscall)), cause_(std::move(cause)) {}
  const std::string& syscall() const { return syscall_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string syscall_;
  Error cause_;
};
Error SyscallErr(std::string syscall, int errnum);

// "<op> <old> <new>: <cause>", for operations on two paths (rename, symlink).
class LinkError : public ErrorNode {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error cause)
      : op_(std::move(op)), old_(std::move(old_path)), new_(std::move(new_path)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& old_path() const { return old_; }
  const std::string& new_path() const { return new_; }
  const Error& cause() const { return cause_; }
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, old_, new_;
  Error cause_;
};
Error LinkErr(std::string op, std::string old_path, std::string new_path, int errnum);

// The errno inside `err`, or 0.
int ErrnoOf(const Error& err);

namespace detail {
// What a Result holds when it was built from a null Error: a failure, so that
// the mistake never reads as success.
Error NullResultError();
}  // namespace detail

// Value or error. Built from a null Error it holds detail::NullResultError().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err)  // NOLINT(google-explicit-constructor)
      : v_(err ? std::move(err) : detail::NullResultError()) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The error; null on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
