// Checks an agent's SQLite database, opened read-only by a provider, against
// what the provider's queries need: tables that must exist, columns that must
// have TEXT or INTEGER affinity, a rowid, and the indexes that keep the
// queries fast. Problems are reported, not raised: Validate turns the first
// into an error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace dravik2::sqlitecontract {

struct Index {
  std::vector<std::string> Columns;  // in key order
  bool Unique = false;
};

// The contract of one table, written by the providers as constant data.
struct Table {
  std::string Name = "";
  std::string Text = "";     // white-space separated columns that must have TEXT affinity
  std::string Integer = "";  // ... INTEGER affinity
  std::vector<Index> Indexes = {};
  bool RowID = false;
};

// One failed requirement. Kind is "table", "column", "rowid" or "index".
struct Problem {
  std::string Kind;
  std::string Table;
  std::string Column;
  std::string Expected;
  std::string Actual;
  // The problem as an error text.
  std::string Message() const;
  friend bool operator==(const Problem&, const Problem&) = default;
};

// A Problem as an error, found with base::As<ProblemError>.
class ProblemError : public base::ErrorNode {
 public:
  explicit ProblemError(Problem p) : problem_(std::move(p)) {}
  const Problem& problem() const { return problem_; }
  std::string Message() const override { return problem_.Message(); }

 private:
  Problem problem_;
};

struct Inspection {
  std::vector<Problem> Problems;
  std::vector<std::string> Tables;                          // every user table, sorted
  std::map<std::string, std::vector<std::string>> Columns;  // column names sorted bytewise
};

// Inspects the user tables inside one read transaction. `migrations` names a
// table of applied migrations whose rows must all have succeeded (empty for
// none).
base::Result<Inspection> Inspect(const base::Context& ctx, base::sqlite::Db& db, std::string_view migrations,
                                 const std::vector<Table>& contracts);
// Inspect's error, else the first problem, else null.
base::Error Validate(const base::Context& ctx, base::sqlite::Db& db, std::string_view migrations,
                     const std::vector<Table>& contracts);
// The white-space separated names of a list (a contract's column lists).
std::vector<std::string> Fields(std::string_view s);
// SQLite's affinity of a declared column type.
std::string Affinity(std::string_view declared);

}  // namespace dravik2::sqlitecontract
