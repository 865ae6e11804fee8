// The schema migration: creates missing tables, adds missing columns, indexes and unique
// constraints. It never drops or rewrites anything, so a second run changes nothing.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "db/db.h"
#include "platform/ascii.h"
#include "platform/log/log.h"

namespace db {
namespace {

// What the migration reads of the engine's own tables, by the columns' names.
struct TableInfo {
  std::string name;  // a column of the table (PRAGMA table_info)
};
struct MasterRow {
  std::string sql;  // the statement that made the table (sqlite_master)
};

}  // namespace
}  // namespace db

namespace record {
template <>
struct Table<db::TableInfo> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("name", "Name", &db::TableInfo::name)};
};
template <>
struct Table<db::MasterRow> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns = std::tuple{Col("sql", "SQL", &db::MasterRow::sql)};
};
}  // namespace record

namespace db {
namespace {

using detail::Quote;

// "`id` integer PRIMARY KEY AUTOINCREMENT": only an integer key the database assigns is declared
// on its column; any other key is a table-level PRIMARY KEY.
std::string columnDefinition(const ColumnSchema& c) {
  std::string def = Quote(c.name) + " " + c.type;
  if (c.autoIncrement) def += " PRIMARY KEY AUTOINCREMENT";
  return def;
}

std::string createTableSQL(const TableSchema& t) {
  std::string body;
  std::string keys;
  for (const ColumnSchema& c : t.columns) {
    body += (body.empty() ? "" : ",") + columnDefinition(c);
    if (c.primaryKey && !c.autoIncrement) keys += (keys.empty() ? "" : ",") + Quote(c.name);
  }
  for (const ColumnSchema& c : t.columns) {
    if (!c.unique.empty())
      body += ",CONSTRAINT " + Quote(c.unique) + " UNIQUE (" + Quote(c.name) + ")";
  }
  if (!keys.empty()) body += ",PRIMARY KEY (" + keys + ")";
  return "CREATE TABLE " + Quote(t.name) + " (" + body + ")";
}

Result<bool> exists(Db& db, std::string_view type, const std::string& name) {
  return TRY(CountOf(db, "SELECT count(*) AS count FROM sqlite_master WHERE type = ? AND name = ?",
                     {std::string(type), name})) > 0;
}

Result<std::string> tableSQL(Db& db, const std::string& table) {
  const auto rows = TRY(Raw<MasterRow>(
      db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {table}));
  return rows.empty() ? std::string() : rows.front().sql;
}

Result<std::set<std::string>> existingColumns(Db& db, const std::string& table) {
  const auto columns = TRY(Raw<TableInfo>(db, "PRAGMA table_info(" + Quote(table) + ")"));
  std::set<std::string> names;
  for (const TableInfo& column : columns) names.insert(ascii::ToLower(column.name));
  return names;
}

Status createIndexes(Db& db, const TableSchema& t) {
  for (const ColumnSchema& c : t.columns) {
    if (c.index.empty() || TRY(exists(db, "index", c.index))) continue;
    TRY(db.Exec("CREATE INDEX " + Quote(c.index) + " ON " + Quote(t.name) + "(" + Quote(c.name) +
                ")"));
  }
  return {};
}

// A unique constraint counts as present when the table's definition names it or an index of
// that name exists; on an existing table it is added as a unique index of that name.
Status addUniqueConstraints(Db& db, const TableSchema& t) {
  const std::string definition = ascii::ToLower(TRY(tableSQL(db, t.name)));
  for (const ColumnSchema& c : t.columns) {
    if (c.unique.empty()) continue;
    if (definition.find(ascii::ToLower(c.unique)) != std::string::npos) continue;
    if (TRY(exists(db, "index", c.unique))) continue;
    TRY(db.Exec("CREATE UNIQUE INDEX " + Quote(c.unique) + " ON " + Quote(t.name) + "(" +
                Quote(c.name) + ")"));
  }
  return {};
}

Status addMissingColumns(Db& db, const TableSchema& t) {
  const std::set<std::string> present = TRY(existingColumns(db, t.name));
  for (const ColumnSchema& c : t.columns) {
    if (present.contains(ascii::ToLower(c.name))) continue;
    // ALTER TABLE cannot add a key column; the column comes in plain, its rows get NULL.
    TRY(db.Exec("ALTER TABLE " + Quote(t.name) + " ADD " + Quote(c.name) + " " + c.type));
  }
  return {};
}

Status migrateTable(Db& db, const TableSchema& t) {
  if (!TRY(exists(db, "table", t.name))) {
    TRY(db.Exec(createTableSQL(t)));
    return createIndexes(db, t);
  }
  TRY(addMissingColumns(db, t));
  TRY(addUniqueConstraints(db, t));
  return createIndexes(db, t);
}

}  // namespace

Status Migrate(Db& db, const std::vector<TableSchema>& tables) {
  std::vector<std::string> order;
  std::map<std::string, const TableSchema*> last;
  for (const TableSchema& t : tables) {
    if (!last.contains(t.name)) order.push_back(t.name);
    last[t.name] = &t;
  }
  return InTransaction(db, [&](Db& tx) -> Status {
    for (const std::string& name : order) TRY(migrateTable(tx, *last[name]));
    return {};
  });
}

std::unique_ptr<Db> InitDB(const std::vector<TableSchema>& tables, std::size_t maxConnections) {
  auto opened = Open(kFileName, maxConnections);
  if (!opened) {
    std::fputs("failed to connect database\n", stderr);
    std::exit(1);
  }
  std::unique_ptr<Db> db = std::move(*opened);
  if (auto migrated = Migrate(*db, tables); !migrated) {
    std::fputs(("failed to migrate database: " + migrated.error().message + "\n").c_str(), stderr);
    std::exit(1);
  }
  logging::Out("Auto migration completed");
  return db;
}

}  // namespace db
