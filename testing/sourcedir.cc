#include "testing/sourcedir.h"

// The only file that sees the source root's absolute path: it differs in every
// clone, so whatever sees it misses the compiler cache there, and this file is small.
namespace corvanta::testing {

std::string SourceDir() { return CORVANTA_SOURCE_DIR; }

std::string SourcePath(std::string_view relative) { return SourceDir() + "/" + std::string(relative); }

}  // namespace corvanta::testing
