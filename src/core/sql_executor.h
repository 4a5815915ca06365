#pragma once
// Internal to the database layer: the one seam between the typed operations
// (sql_database.cpp) and an engine (sqlite_database.cpp, postgres_database.cpp).
//
// SQL texts use "?" placeholders (the PostgreSQL executor renumbers them to $1..$n);
// every value travels as a bound parameter. Result values come back as text (NULL as
// nullopt), which both engines can produce, and are decoded by the caller.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/database.h"
#include "core/error.h"
#include "core/records.h"

namespace qmt {

// A bound value. Timestamp is written in each engine's own storage form.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string, bool, Timestamp>;

using SqlRow = std::vector<std::optional<std::string>>;

class SqlExecutor {
 public:
  virtual ~SqlExecutor() = default;
  virtual DatabaseEngine Engine() const = 0;
  // Runs one statement and returns its rows (empty for statements without a result).
  virtual Result<std::vector<SqlRow>> Query(std::string_view sql, std::span<const SqlValue> params) = 0;
  // Runs one statement and returns the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::span<const SqlValue> params) = 0;
};

// Replaces each "?" outside quoted text and identifiers by "$1", "$2", ... .
std::string NumberPlaceholders(std::string_view sql);

// Decoders of result texts; a malformed value is an error naming the column.
Result<int64_t> SqlToInt(const std::optional<std::string>& v, std::string_view column);
// SQLite stores booleans as 1/0 (older writers: "true"/"false"); PostgreSQL as t/f.
Result<bool> SqlToBool(const std::optional<std::string>& v, std::string_view column);
Result<Timestamp> SqlToTime(const std::optional<std::string>& v, std::string_view column);
inline std::string SqlToText(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// The statement log of both engines: a statement slower than 200 ms is printed in
// yellow, a failed one in red, each entry preceded by "\r\n" and the local date and
// time. Only the statement text is printed, never the bound values (they can hold
// secrets and user content).
inline constexpr auto kSlowStatement = std::chrono::milliseconds(200);
void LogStatement(std::string_view sql, std::chrono::steady_clock::duration took, const Error* failure);

// The SQLite storage form of a time: "2006-01-02 15:04:05.000000+08:00" in local time
// (what existing databases hold; sorts as text within one offset).
std::string SqliteTimeText(Timestamp t);

}  // namespace qmt
