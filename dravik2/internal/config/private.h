// Private directories and files, and the trusted canonicalisation of a path:
// a walk from the root through directory handles that reads each symbolic
// link only after proving it is the entry it saw.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::config {

// Creates the directory and missing parents, makes it 0700 and proves it is a
// directory owned by this user that nobody else can use.
base::Error EnsurePrivateDirectory(const std::string& path);
// Makes a newly created file 0600 and proves it is a private regular file.
// `fd` < 0 is a missing handle.
base::Error ProtectPrivateFile(int fd);
// Requires an open handle of a regular file.
base::Error ValidatePrivateFile(int fd);
// Opens an existing file as a lock file is opened and validates it.
base::Error ValidatePrivatePath(const std::string& path);

namespace detail {
// Resolves every symbolic link of an absolute path through directory handles;
// a missing tail is kept literally.
base::Result<std::string> canonicalizeTrustedPath(const std::string& path);
// Requires a directory handle.
base::Error validateTrustedPathParent(const Fd& dir);
// Reads the target of the link `name` in `dir`, refusing one that is not the
// entry whose status `seen` was read.
base::Result<std::string> readTrustedSymlink(const Fd& dir, const std::string& name, const struct stat& seen);
// Requires a status of a regular file.
base::Error validateUsableRegularFile(const struct stat* st);

// Called by the canonicalisation between seeing a link and opening it, with
// the link's path; tests swap the entry there. nullptr removes it.
using TrustedPathHook = void (*)(const std::string& link_path);
void SetTrustedPathHookForTest(TrustedPathHook hook);
}  // namespace detail

}  // namespace dravik2::config
