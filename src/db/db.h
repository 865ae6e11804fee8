// db: the database handle over one SQLite file, and the generic record operations.
//
// Db is a pool of connections to one file, in the engine's write-ahead-log mode with
// synchronous=FULL (a commit that returned is on disk) and a busy timeout of 5 s: a statement
// that meets a lock waits that long, then fails with "database is locked". Threads: a Db may be
// used from any number of threads at once; each statement leases a connection of its own from
// the pool for its lifetime and gives it back after. The pool opens at most `maxConnections`
// connections (size it for the threads that run requests) and keeps them open; when all are
// leased, a statement waits for one to come back, at most 5 s ("database is locked"). A thread
// that already holds a lease is never made to wait for a second one (a lease counts for the
// thread that took it, wherever its statement ends). Each connection keeps its
// prepared statements for reuse, reset and unbound between uses. Inside InTransaction the work
// gets a Db bound to the transaction's one connection; that Db is for the calling thread only
// and must not outlive the call. The write transactions of this process take turns (each waits
// at most 5 s for its turn, then fails "database is locked"), so writers here never starve one
// another in the engine's lock; other processes meet the engine's.
//
// Errors carry the engine's message ("UNIQUE constraint failed: users.email", "no such column:
// x"), "record not found" (ErrorCode::NotFound) or "WHERE conditions required" (Invalid); a
// constraint failure has ErrorCode::Conflict. Every failed statement and every statement slower
// than 200 ms is logged on stdout with its SQL text (with "?" placeholders, never the bound
// values: they hold password hashes and tokens), its duration and its row count.
//
// Every connection offers the SQL function fold_search(a, b, …): its arguments folded for a
// search that ignores case and accents in Latin scripts (platform/textfold), joined by line
// feeds; instr(fold_search(title), ?) with a folded term finds "Amélie" for "AMELIE".
//
// Values are always bound, never pasted into SQL. Storage: integers as integers, booleans 1/0,
// times as text "2025-06-12 14:26:21.5+02:00" (a zero time as NULL), text as text.
//
// Record operations (any record with a table, see platform/record/record.h; the models tables are
// reached through the typed layer of query/query.h instead, built on these); each write runs in a
// transaction of its own, or joins the caller's when called with the Db that InTransaction hands
// out:
// clang-format off
//   FindAll<T>(db, orderBy)                all rows ("id desc": ordering as SQL text)
//   FindWhere<T>(db, "a = ?", {v}, order)  rows that meet the condition
//   First<T>(db, cond, args)               the first by ascending key, or "record not found"
//   Create(db, rec)                        insert; auto times; an ID of 0 is assigned, written back
//   Save(db, rec)                          ID 0: create; else update every column (UpdatedAt =
//                                          now), inserting when no row has that key
//   Delete(db, rec)                        by primary key; no key: "WHERE conditions required"
//   DeleteWhere<T>(db, cond, args)         by condition; no condition: "WHERE conditions required"
//   Count<T>(db, cond, args)               rows that meet the condition (all when cond is empty)
//   Raw<T>(db, sql, args)                  any query; result columns matched to fields by name
//                                          (a described record held by a field is read from
//                                          the same row; a column the query lacks leaves its
//                                          field zero)
//   CountOf(db, sql, args)                 the number a query names "count" in its first row
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/record/record.h"
#include "platform/result.h"

struct sqlite3_stmt;

namespace db {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Args = std::vector<Value>;

namespace detail {
class Connection;
class Pool;
class Transaction;
class Savepoint;
struct StmtDeleter {
  void operator()(sqlite3_stmt* st) const;
};
}  // namespace detail

// One prepared statement on a leased connection. Made by Db::Prepare, used by one thread.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();  // logs the statement when it failed or was slow

  Status Bind(int index, const Value& value);  // 1-based, as in the SQL text
  Status BindAll(const Args& args);
  // Runs to the next row: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Ready to run again with new bindings.
  void Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  bool IsNull(int column) const;
  std::int64_t Int64(int column) const;
  double Double(int column) const;
  std::string Text(int column) const;
  Value Column(int column) const;

  std::int64_t Changes() const;       // rows changed by the last run of a write
  std::int64_t LastInsertID() const;  // rowid of the last insert on this connection
  // Interrupts the running statement ("interrupted") once `stop` is requested.
  void SetStop(std::stop_token stop);
  // Records an outcome of the operation that ran this statement ("record not found"): logged
  // with its SQL text like an engine failure.
  void NoteError(std::string_view message);

 private:
  friend class Db;
  Statement(std::shared_ptr<detail::Connection> conn, sqlite3_stmt* st, std::string sql);
  void logIfNeeded();
  bool retryable() const;

  std::shared_ptr<detail::Connection> conn_;  // declared first: outlives stmt_
  std::unique_ptr<sqlite3_stmt, detail::StmtDeleter> stmt_;
  std::string sql_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::duration busy_{};
  std::int64_t rows_ = 0;
  std::optional<std::string> error_;
  std::stop_token stop_;
};

class Db {
 public:
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // A statement on a connection of the pool (or on the transaction's connection).
  Result<Statement> Prepare(std::string_view sql);
  // Runs a statement that returns no rows; gives the number of rows changed.
  Result<std::int64_t> Exec(std::string_view sql, const Args& args = {}, std::stop_token stop = {});
  bool InsideTransaction() const { return pinned_ != nullptr; }
  // A count of the write transactions committed on the file, by this process or any other
  // (create-user while serving, an administrator's sqlite3), each counted once it has taken
  // place. A read made after taking the count found nothing changed since, as long as the count
  // is still the same; only sameness means anything. Taking it is one load from memory (the
  // write-ahead log's shared index), cheap enough for every request and safe on an event loop.
  // Nullopt when the file is not in write-ahead-log mode, where commits are not counted.
  std::optional<std::uint64_t> Commits() const;
  // Statements waiting now for a connection of the pool, all of them being leased: a pool
  // bounded below the threads that use it shows here.
  std::size_t Waiting() const;
  const std::string& Path() const { return path_; }

  // Whether the file at Path() is still the one this handle opened (same device and inode).
  // Once it has been removed or replaced (a restore that put another file in its place, a
  // careless rm), the pool's connections would go on writing into a file that no one will read
  // again: from then on every write fails ErrorCode::Unavailable "database file removed or
  // replaced: <absolute path>", and the first to find it logs that on the standard log, once.
  // Every write checks first (one stat: InTransaction, and a writing statement outside one);
  // reads go on from what the connections have. It never comes back within the process.
  Status CheckFile();
  // The file was found removed or replaced (by CheckFile); costs no system call.
  bool FileLost() const;
  // CheckFile's look alone: whether the file is still the handle's, marking and logging nothing.
  bool SameFile() const;

 private:
  friend Result<std::unique_ptr<Db>> Open(const std::string& path, std::size_t maxConnections);
  friend Status InTransaction(Db& db, const std::function<Status(Db&)>& work);
  friend Status Close(std::unique_ptr<Db> db);
  friend class detail::Transaction;
  friend class detail::Savepoint;
  Db(std::string path, std::shared_ptr<detail::Pool> pool,
     std::shared_ptr<detail::Connection> pinned);
  // Inside a transaction that the engine has ended by itself (see InTransaction).
  bool transactionLost() const;

  std::string path_;
  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<detail::Connection> pinned_;  // set inside a transaction
  bool begun_ = false;                          // the pinned connection's BEGIN has run
  int savepoints_ = 0;                          // nesting depth inside the transaction
};

// The database file of the process, in its working directory.
inline constexpr char kFileName[] = "varnetto_db.db";
// How long a statement that meets another connection's lock waits before "database is locked".
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The default bound of the pool: one connection per core, at least four.
std::size_t DefaultConnections();

// Opens (and creates, with permission bits 0600, when missing) the database file at `path`,
// checks that it is a database and puts it in write-ahead-log mode. Does not migrate.
Result<std::unique_ptr<Db>> Open(const std::string& path,
                                 std::size_t maxConnections = DefaultConnections());

// Closes the handle's connections with the engine's own close, which also folds the
// write-ahead log into the file and removes it when no other connection has the file open. Call
// it once nothing uses the handle any more. Fails with the engine's refusal, or "database is in
// use" when a statement still holds a connection (that one is closed when the statement ends).
// Destroying a handle closes its connections too, without saying how it went.
Status Close(std::unique_ptr<Db> db);

// Whether a write to the handle's file could be made now: the file is still the handle's own
// (Db::SameFile), and the file system beside it has room for a commit (a small file allocated
// beside the database and removed again; a full disk or a read-only one fails). Cheap enough for
// a monitor's every few seconds; logs nothing and marks nothing.
Status ProbeWrite(const Db& db);

// Whether the file at the handle's path answers a read of its schema within `within`, lock
// waits included. It asks through a connection of its own, opened for the check, so it sees the
// file as it is on disk now: one that was removed, replaced by something else, damaged or locked
// fails, even while the pool's open connections still read what they had. It logs nothing: a
// monitor calls it every few seconds.
Status Ping(const Db& db, std::chrono::milliseconds within);

// The schema of one table as the descriptor gives it: what the migration creates.
struct ColumnSchema {
  std::string name;
  std::string type;  // integer, text, real, numeric, datetime
  bool primaryKey = false;
  bool autoIncrement = false;
  std::string unique;  // constraint name or ""
  std::string index;   // index name or ""
};
struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
};

// Brings the given tables up to date, in order, inside one transaction: creates missing tables,
// adds missing columns, indexes and unique constraints; never drops or rewrites anything, so a
// second run changes nothing. A table name met twice is handled once, at its first place, with
// the last schema given under that name. Stops at the first error. Which tables the application
// keeps is not db's business: the caller gives the list (schema::Tables()).
Status Migrate(Db& db, const std::vector<TableSchema>& tables);

// The process's handle: opens "varnetto_db.db" in the working directory and migrates it to
// `tables`, then prints "Auto migration completed". On failure prints "failed to connect
// database" (or the migration error) on stderr and ends the process with a non-zero status.
std::unique_ptr<Db> InitDB(const std::vector<TableSchema>& tables,
                           std::size_t maxConnections = DefaultConnections());

// Runs `work` on one connection inside BEGIN IMMEDIATE … COMMIT, rolling back when it fails.
// Called with a transaction's Db, it nests with a savepoint, rolled back to when `work` fails.
// Some failures (a full disk or table, an I/O error, memory) make the engine roll the whole
// transaction back by itself; nothing is then rolled back a second time, and every later
// statement on the transaction's Db fails "transaction rolled back" instead of running outside
// it, so the transaction's work stays all or nothing.
Status InTransaction(Db& db, const std::function<Status(Db&)>& work);

// The schema a record's descriptor gives.
template <record::Stored T>
TableSchema SchemaOf();

// The schemas of several records, in the order given: SchemasOf<models::User, models::Tag>().
template <record::Stored... Ts>
std::vector<TableSchema> SchemasOf() {
  return {SchemaOf<Ts>()...};
}

// --- record operations ---

template <record::Stored T>
Result<std::vector<T>> FindAll(Db& db, std::string_view orderBy = "");
template <record::Stored T>
Result<std::vector<T>> FindWhere(Db& db, std::string_view condition, const Args& args,
                                 std::string_view orderBy = "");
template <record::Stored T>
Result<T> First(Db& db, std::string_view condition = "", const Args& args = {});
template <record::Stored T>
Status Create(Db& db, T& record);
template <record::Stored T>
Status Save(Db& db, T& record);
template <record::Stored T>
Result<std::int64_t> Delete(Db& db, const T& record);
template <record::Stored T>
Result<std::int64_t> DeleteWhere(Db& db, std::string_view condition, const Args& args);
template <record::Stored T>
Result<std::int64_t> Count(Db& db, std::string_view condition = "", const Args& args = {});
template <record::Described T>
Result<std::vector<T>> Raw(Db& db, std::string_view sql, const Args& args = {});
// "SELECT count(*) AS count FROM …": the column named count of the first row, 0 without a row.
Result<std::int64_t> CountOf(Db& db, std::string_view sql, const Args& args = {},
                             std::stop_token stop = {});

}  // namespace db

#include "db/db_impl.h"
