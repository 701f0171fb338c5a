#include "base/error/error.h"
#include "base/error/panic.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace base {

namespace {

class LeafError : public ErrorNode {
 public:
  explicit LeafError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorNode {
 public:
  WrapError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// Reason texts indexed by errno (Linux numbering). The C library's messages
// with the first letter lower-cased, fixed here so that neither the locale
// nor the library version changes what error messages say.
constexpr const char* kErrnoText[] = {
    nullptr,  // 0
    "operation not permitted",  // EPERM
    "no such file or directory",  // ENOENT
    "no such process",  // ESRCH
    "interrupted system call",  // EINTR
    "input/output error",  // EIO
    "no such device or address",  // ENXIO
    "argument list too long",  // E2BIG
    "exec format error",  // ENOEXEC
    "bad file descriptor",  // EBADF
    "no child processes",  // ECHILD
    "resource temporarily unavailable",  // EAGAIN
    "cannot allocate memory",  // ENOMEM
    "permission denied",  // EACCES
    "bad address",  // EFAULT
    "block device required",  // ENOTBLK
    "device or resource busy",  // EBUSY
    "file exists",  // EEXIST
    "invalid cross-device link",  // EXDEV
    "no such device",  // ENODEV
    "not a directory",  // ENOTDIR
    "is a directory",  // EISDIR
    "invalid argument",  // EINVAL
    "too many open files in system",  // ENFILE
    "too many open files",  // EMFILE
    "inappropriate ioctl for device",  // ENOTTY
    "text file busy",  // ETXTBSY
    "file too large",  // EFBIG
    "no space left on device",  // ENOSPC
    "illegal seek",  // ESPIPE
    "read-only file system",  // EROFS
    "too many links",  // EMLINK
    "broken pipe",  // EPIPE
    "numerical argument out of domain",  // EDOM
    "numerical result out of range",  // ERANGE
    "resource deadlock avoided",  // EDEADLK
    "file name too long",  // ENAMETOOLONG
    "no locks available",  // ENOLCK
    "function not implemented",  // ENOSYS
    "directory not empty",  // ENOTEMPTY
    "too many levels of symbolic links",  // ELOOP
    nullptr,
    "no message of desired type",  // ENOMSG
    "identifier removed",  // EIDRM
    "channel number out of range",  // ECHRNG
    "level 2 not synchronized",  // EL2NSYNC
    "level 3 halted",  // EL3HLT
    "level 3 reset",  // EL3RST
    "link number out of range",  // ELNRNG
    "protocol driver not attached",  // EUNATCH
    "no CSI structure available",  // ENOCSI
    "level 2 halted",  // EL2HLT
    "invalid exchange",  // EBADE
    "invalid request descriptor",  // EBADR
    "exchange full",  // EXFULL
    "no anode",  // ENOANO
    "invalid request code",  // EBADRQC
    "invalid slot",  // EBADSLT
    nullptr,
    "bad font file format",  // EBFONT
    "device not a stream",  // ENOSTR
    "no data available",  // ENODATA
    "timer expired",  // ETIME
    "out of streams resources",  // ENOSR
    "machine is not on the network",  // ENONET
    "package not installed",  // ENOPKG
    "object is remote",  // EREMOTE
    "link has been severed",  // ENOLINK
    "advertise error",  // EADV
    "srmount error",  // ESRMNT
    "communication error on send",  // ECOMM
    "protocol error",  // EPROTO
    "multihop attempted",  // EMULTIHOP
    "RFS specific error",  // EDOTDOT
    "bad message",  // EBADMSG
    "value too large for defined data type",  // EOVERFLOW
    "name not unique on network",  // ENOTUNIQ
    "file descriptor in bad state",  // EBADFD
    "remote address changed",  // EREMCHG
    "can not access a needed shared library",  // ELIBACC
    "accessing a corrupted shared library",  // ELIBBAD
    ".lib section in a.out corrupted",  // ELIBSCN
    "attempting to link in too many shared libraries",  // ELIBMAX
    "cannot exec a shared library directly",  // ELIBEXEC
    "invalid or incomplete multibyte or wide character",  // EILSEQ
    "interrupted system call should be restarted",  // ERESTART
    "streams pipe error",  // ESTRPIPE
    "too many users",  // EUSERS
    "socket operation on non-socket",  // ENOTSOCK
    "destination address required",  // EDESTADDRREQ
    "message too long",  // EMSGSIZE
    "protocol wrong type for socket",  // EPROTOTYPE
    "protocol not available",  // ENOPROTOOPT
    "protocol not supported",  // EPROTONOSUPPORT
    "socket type not supported",  // ESOCKTNOSUPPORT
    "operation not supported",  // EOPNOTSUPP
    "protocol family not supported",  // EPFNOSUPPORT
    "address family not supported by protocol",  // EAFNOSUPPORT
    "address already in use",  // EADDRINUSE
    "cannot assign requested address",  // EADDRNOTAVAIL
    "network is down",  // ENETDOWN
    "network is unreachable",  // ENETUNREACH
    "network dropped connection on reset",  // ENETRESET
    "software caused connection abort",  // ECONNABORTED
    "connection reset by peer",  // ECONNRESET
    "no buffer space available",  // ENOBUFS
    "transport endpoint is already connected",  // EISCONN
    "transport endpoint is not connected",  // ENOTCONN
    "cannot send after transport endpoint shutdown",  // ESHUTDOWN
    "too many references: cannot splice",  // ETOOMANYREFS
    "connection timed out",  // ETIMEDOUT
    "connection refused",  // ECONNREFUSED
    "host is down",  // EHOSTDOWN
    "no route to host",  // EHOSTUNREACH
    "operation already in progress",  // EALREADY
    "operation now in progress",  // EINPROGRESS
    "stale NFS file handle",  // ESTALE
    "structure needs cleaning",  // EUCLEAN
    "not a XENIX named type file",  // ENOTNAM
    "no XENIX semaphores available",  // ENAVAIL
    "is a named type file",  // EISNAM
    "remote I/O error",  // EREMOTEIO
    "disk quota exceeded",  // EDQUOT
    "no medium found",  // ENOMEDIUM
    "wrong medium type",  // EMEDIUMTYPE
    "operation canceled",  // ECANCELED
    "required key not available",  // ENOKEY
    "key has expired",  // EKEYEXPIRED
    "key has been revoked",  // EKEYREVOKED
    "key was rejected by service",  // EKEYREJECTED
    "owner died",  // EOWNERDEAD
    "state not recoverable",  // ENOTRECOVERABLE
    "operation not possible due to RF-kill",  // ERFKILL
};

std::string ErrnoReason(int errnum) {
  if (errnum > 0 && errnum < static_cast<int>(std::size(kErrnoText)) && kErrnoText[errnum] != nullptr) {
    return kErrnoText[errnum];
  }
  return "errno " + std::to_string(errnum);
}

}  // namespace

std::vector<Error> ErrorNode::Causes() const { return {}; }
bool ErrorNode::Matches(const Error&) const { return false; }

std::string Error::Message() const { return node_ ? node_->Message() : std::string(); }

Error New(std::string_view text) { return Error(std::make_shared<LeafError>(std::string(text))); }

Error Wrapped(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<WrapError>(std::move(message), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  std::string message;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) message += '\n';
    message += errs[i].Message();
  }
  return Error(std::make_shared<WrapError>(std::move(message), std::move(errs)));
}

std::vector<Error> Unwrap(const Error& err) { return err ? err.node()->Causes() : std::vector<Error>(); }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return err == target;
  if (err == target || err.node()->Matches(target)) return true;
  for (const Error& cause : err.node()->Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

const Error& Sentinel(std::string_view text) { return *new Error(New(text)); }

const Error& Sentinel(std::shared_ptr<const ErrorNode> node) { return *new Error(std::move(node)); }

const Error& ErrNotExist = Sentinel("file does not exist");
const Error& ErrExist = Sentinel("file already exists");
const Error& ErrPermission = Sentinel("permission denied");
const Error& ErrClosed = Sentinel("file already closed");

std::string ErrnoText(int errnum) { return ErrnoReason(errnum); }

std::string ErrnoError::Message() const { return ErrnoReason(errnum_); }

bool ErrnoError::Matches(const Error& target) const {
  switch (errnum_) {
    case ENOENT:
      return target == ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return target == ErrExist;
    case EACCES:
    case EPERM:
      return target == ErrPermission;
    default:
      return false;
  }
}

Error Errno(int errnum) { return Error(std::make_shared<ErrnoError>(errnum)); }

std::string PathError::Message() const { return op_ + " " + path_ + ": " + cause_.Message(); }

Error PathErr(std::string op, std::string path, int errnum) {
  return PathErr(std::move(op), std::move(path), Errno(errnum));
}

Error PathErr(std::string op, std::string path, Error cause) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), std::move(cause)));
}

std::string SyscallError::Message() const { return syscall_ + ": " + cause_.Message(); }

Error SyscallErr(std::string syscall, int errnum) {
  return Error(std::make_shared<SyscallError>(std::move(syscall), Errno(errnum)));
}

std::string LinkError::Message() const { return op_ + " " + old_ + " " + new_ + ": " + cause_.Message(); }

Error LinkErr(std::string op, std::string old_path, std::string new_path, int errnum) {
  return Error(std::make_shared<LinkError>(std::move(op), std::move(old_path), std::move(new_path), Errno(errnum)));
}

int ErrnoOf(const Error& err) {
  const auto* e = As<ErrnoError>(err);
  return e ? e->errnum() : 0;
}

namespace detail {
Error NullResultError() {
  static const Error& err = Sentinel("internal error: result built from a null error");
  return err;
}
}  // namespace detail

void Panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
