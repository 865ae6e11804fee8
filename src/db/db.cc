#include "db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "db/wal_index.h"
#include "platform/log/log.h"
#include "platform/textfold/textfold.h"

namespace db::detail {
// The engine's answer to "PRAGMA journal_mode", by its column's name.
struct JournalMode {
  std::string journal_mode;
};
}  // namespace db::detail

namespace record {
template <>
struct Table<db::detail::JournalMode> {
  static constexpr std::string_view kName = "";
  static constexpr auto kColumns =
      std::tuple{Col("journal_mode", "JournalMode", &db::detail::JournalMode::journal_mode)};
};
}  // namespace record

namespace db {
namespace detail {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);
// Prepared statements kept per connection. The application runs a few dozen distinct SQL texts
// often and many more now and then (the migration's, a search's with its number of words); when
// the cache is full, the statement used least recently gives its place, so that a connection
// filled by the migration still keeps what a scan or a page runs again and again.
constexpr std::size_t kCachedStatements = 64;

// The handle of a connection whose statements are all finalized (see Connection). The engine's
// plain close then returns SQLITE_OK; were one left unfinalized it would refuse, and the handle
// is then closed as soon as that statement goes.
struct CloseDeleter {
  void operator()(sqlite3* c) const {
    if (sqlite3_close(c) != SQLITE_OK) sqlite3_close_v2(c);
  }
};

void StmtDeleter::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

Error engineError(sqlite3* c, int rc) {
  const int primary = rc & 0xff;
  const ErrorCode code = primary == SQLITE_CONSTRAINT  ? ErrorCode::Conflict
                         : primary == SQLITE_INTERRUPT ? ErrorCode::Cancelled
                                                       : ErrorCode::Internal;
  const char* msg = c != nullptr ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
  return Fail(code, msg != nullptr ? msg : sqlite3_errstr(rc));
}

// fold_search(a, b, …): each argument folded for a search (textfold::ForSearch), NULL as "",
// joined by line feeds, which folding never leaves in a text: a folded search term found in
// the result lies within one argument.
void foldSearch(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  thread_local std::string folded;  // kept between calls: a scan calls it once per row
  folded.clear();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) folded += '\n';
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (text == nullptr) continue;
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[i]));
    textfold::AppendForSearch(std::string_view(text, size), folded);
  }
  sqlite3_result_text64(ctx, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// One engine connection and its cache of prepared statements, keyed by SQL text. Used by one
// thread at a time (the one holding its lease), so the cache needs no lock.
class Connection {
 public:
  explicit Connection(sqlite3* c) : handle_(c) {}
  ~Connection() { cache_.clear(); }  // statements are finalized before the connection closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return handle_.get(); }

  // Finalizes the kept statements and closes the handle; the engine's error when it refuses.
  Status Close() {
    cache_.clear();
    sqlite3* c = handle_.release();
    const int rc = sqlite3_close(c);
    if (rc == SQLITE_OK) return {};
    Error e = engineError(c, rc);
    sqlite3_close_v2(c);  // closes once the statement keeping it open is finalized
    return e;
  }

  // A cached statement for `sql` that no Statement is using, or nullptr.
  sqlite3_stmt* TakeCached(std::string_view sql) {
    const auto it = cache_.find(sql);
    if (it == cache_.end() || !it->second.free) return nullptr;
    it->second.free = false;
    it->second.used = ++uses_;
    return it->second.stmt.get();
  }
  // Hands `st` back after use: reset and unbound, kept for the next use of its text when it is
  // the cache's (or there is room, made by finalizing the free statement used least recently),
  // finalized otherwise.
  void GiveBack(const std::string& sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);  // bound values hold hashes and tokens: keep none of them
    const auto it = cache_.find(sql);
    if (it != cache_.end() && it->second.stmt.get() == st) {
      it->second.free = true;
      return;
    }
    if (it == cache_.end() && (cache_.size() < kCachedStatements || dropLeastRecent())) {
      cache_.emplace(sql, Cached{std::unique_ptr<sqlite3_stmt, StmtDeleter>(st), true, ++uses_});
      return;
    }
    sqlite3_finalize(st);
  }

 private:
  struct Cached {
    std::unique_ptr<sqlite3_stmt, StmtDeleter> stmt;
    bool free = true;        // false while a Statement uses it
    std::uint64_t used = 0;  // the connection's count of uses when it was last taken
  };
  // Finalizes the free statement used least recently; false when every one is in use.
  bool dropLeastRecent() {
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.free && (oldest == cache_.end() || it->second.used < oldest->second.used)) {
        oldest = it;
      }
    }
    if (oldest == cache_.end()) return false;
    cache_.erase(oldest);
    return true;
  }
  std::uint64_t uses_ = 0;
  std::unique_ptr<sqlite3, CloseDeleter> handle_;  // declared first: outlives the cache
  std::map<std::string, Cached, std::less<>> cache_;
};

// How many leases a thread has taken that have not come back (of any pool). A thread that holds
// one never waits for another: it could be waiting for itself. A lease counts for the thread
// that took it wherever it ends (a Statement may be moved to another thread), so each thread's
// count is shared with its leases and outlives the thread; only its own thread reads it.
using LeaseCount = std::atomic<int>;

const std::shared_ptr<LeaseCount>& leasesTakenHere() {
  thread_local const std::shared_ptr<LeaseCount> taken = std::make_shared<LeaseCount>(0);
  return taken;
}

// The engine's own hook after a commit folds the log back into the file every kWalFrames pages;
// a hook of ours replaces it, so it does the same.
constexpr int kWalFrames = 1000;

// Connections to one file, at most `limit` of them open at once (more only for a thread that
// already holds one); a lease comes back through the shared_ptr's deleter. A request for a
// connection when all are leased waits for one to come back, at most kBusyTimeout. A
// connection is never used by two threads at once; once open it stays open for the pool's life.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::string path, std::size_t limit)
      : path_(std::move(path)), limit_(std::max<std::size_t>(limit, 1)) {}

  Result<std::shared_ptr<Connection>> Acquire() {
    std::unique_ptr<Connection> conn = TRY(take());
    const std::shared_ptr<LeaseCount>& taker = leasesTakenHere();
    ++*taker;
    std::weak_ptr<Pool> self = weak_from_this();
    return std::shared_ptr<Connection>(conn.release(), [self, taker](Connection* c) {
      --*taker;
      std::unique_ptr<Connection> owned(c);
      if (auto pool = self.lock()) pool->release(std::move(owned));
    });
  }

  Result<std::unique_ptr<Connection>> openConnection() {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto conn = std::make_unique<Connection>(raw);  // owns the handle even when opening failed
    if (rc != SQLITE_OK) return engineError(raw, rc);
    sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_wal_hook(raw, &Pool::committed, nullptr);
    const int folding = sqlite3_create_function_v2(
        raw, "fold_search", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
        foldSearch, nullptr, nullptr, nullptr);
    if (folding != SQLITE_OK) return engineError(raw, folding);
    // With the write-ahead log, FULL syncs the log at every commit: a commit that returned is on
    // disk, as with the rollback journal's default.
    char* message = nullptr;
    if (sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, &message) != SQLITE_OK) {
      Error e = Fail(ErrorCode::Internal, message != nullptr ? message : "PRAGMA synchronous");
      sqlite3_free(message);
      return e;
    }
    return conn;
  }

  // Write transactions of this process take turns here rather than in the engine's lock, whose
  // waiting favours no one and can starve a writer past its time limit. Recursive: a
  // transaction's work may start another on the pool (the engine then decides).
  // Takes the turn, waiting at most `limit`; false when it did not come.
  bool TakeWriteTurn(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(turnMu_);
    const auto me = std::this_thread::get_id();
    if (turnDepth_ > 0 && turnOwner_ == me) {
      ++turnDepth_;
      return true;
    }
    if (!turnFree_.wait_for(lock, limit, [&] { return turnDepth_ == 0; })) return false;
    turnOwner_ = me;
    turnDepth_ = 1;
    return true;
  }
  // Closes every connection: the idle ones now, each leased one when it comes back. The first
  // refusal of the engine, or "database is in use" when a connection was still leased.
  Status Close() {
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t leased = 0;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      open_ -= idle.size();
      leased = open_;
      closed_ = true;
    }
    Status closed;
    for (auto& conn : idle) {
      Status one = conn->Close();
      if (closed && !one) closed = std::move(one);
    }
    if (closed && leased > 0) return Fail(ErrorCode::Internal, "database is in use");
    return closed;
  }

  // Statements waiting now for a connection to come back (see Db::Waiting).
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  // Commits on the file by any connection, of this process or another (see Db::Commits): the
  // index's counter, which every commit moves on by one.
  std::optional<std::uint64_t> Commits() const {
    if (!walIndex_) return std::nullopt;
    return walIndex_->Changes();
  }
  // Set once by Open, before any other thread has the handle.
  void CountingCommits(WalIndex index) { walIndex_ = index; }

  // The file the handle opened, by device and inode (see Db::CheckFile); set once by Open,
  // before any other thread has the handle.
  void Identify(const struct stat& info, std::string absolutePath) {
    identified_ = true;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    absolutePath_ = std::move(absolutePath);
  }

  // Whether the file at the path is still the one opened; true when that is not known (no path
  // of the file system, or a failure to look other than its absence: the engine then says).
  bool SameFile() const {
    if (lost_.load(std::memory_order_acquire)) return false;
    if (!identified_) return true;
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) return info.st_dev == device_ && info.st_ino == inode_;
    return errno != ENOENT && errno != ENOTDIR;
  }

  Status CheckFile() {
    if (SameFile()) return {};
    if (!lost_.exchange(true, std::memory_order_acq_rel)) {
      logging::Std("db: the database file ", absolutePath_,
                   " was removed or replaced while the server ran: every write is refused until "
                   "a restart");
    }
    return lostError();
  }
  bool FileLost() const { return lost_.load(std::memory_order_acquire); }

  void GiveBackWriteTurn() {
    {
      std::lock_guard lock(turnMu_);
      if (--turnDepth_ > 0) return;
    }
    turnFree_.notify_one();
  }

 private:
  Result<std::unique_ptr<Connection>> take() {
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return !idle_.empty() || open_ < limit_ || *leasesTakenHere() > 0; };
      if (!ready()) {
        ++waiting_;
        const bool came = returned_.wait_for(lock, kBusyTimeout, ready);
        --waiting_;
        if (!came) return Fail(ErrorCode::Internal, "database is locked");
      }
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      ++open_;  // counted before opening, so that no other thread opens past the limit
    }
    auto opened = openConnection();
    if (!opened) {
      std::lock_guard lock(mu_);
      --open_;
      returned_.notify_one();
    }
    return opened;
  }

  void release(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      if (open_ > limit_ || closed_) {  // beyond the limit, or after Close: closed, not kept
        --open_;
      } else {
        idle_.push_back(std::move(conn));
      }
    }
    returned_.notify_one();
  }

  // The engine calls it once a commit has taken place and its write lock is released, on the
  // connection that committed.
  static int committed(void*, sqlite3* conn, const char* schema, int frames) {
    if (frames >= kWalFrames) {
      (void)sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  const std::string path_;
  const std::size_t limit_;
  Error lostError() const {
    return Fail(ErrorCode::Unavailable, "database file removed or replaced: " + absolutePath_);
  }

  bool identified_ = false;  // the four below are set once by Open
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string absolutePath_;
  std::atomic<bool> lost_{false};     // CheckFile found the file removed or replaced; never reset
  std::optional<WalIndex> walIndex_;  // set once by Open; nullopt: commits are not counted
  std::mutex mu_;  // guards idle_, open_ and waiting_; never held while a statement runs or a
                   // file opens
  std::condition_variable returned_;  // a connection came back (or a failed open gave its place)
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;     // connections open: leased or idle
  std::size_t waiting_ = 0;  // statements in take() waiting for a connection to come back
  bool closed_ = false;      // Close has run: a connection coming back is closed
  std::mutex turnMu_;        // guards turnOwner_ and turnDepth_; held only to take or give the turn
  std::condition_variable turnFree_;
  std::thread::id turnOwner_;
  int turnDepth_ = 0;  // > 0 while a write transaction of this process runs
};

Error WhereRequired() { return Fail(ErrorCode::Invalid, "WHERE conditions required"); }
Error NotFoundError() { return Fail(ErrorCode::NotFound, "record not found"); }

int ColumnNamed(const Statement& st, std::string_view column) {
  const int n = st.ColumnCount();
  for (int c = 0; c < n; ++c) {
    if (st.ColumnName(c) == column) return c;
  }
  for (int c = 0; c < n; ++c) {
    if (ascii::EqualFold(st.ColumnName(c), column)) return c;
  }
  return -1;
}

Error TransactionLost() { return Fail(ErrorCode::Internal, "transaction rolled back"); }

// Whether the connection is inside a transaction: false once the engine has ended it, whether by
// COMMIT, ROLLBACK or by itself after a failure.
bool Active(const Connection& conn) { return sqlite3_get_autocommit(conn.get()) == 0; }

namespace {

std::string millis(std::chrono::steady_clock::duration d) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(3) << std::chrono::duration<double, std::milli>(d).count()
    << "ms";
  return s.str();
}

// One line per statement: "<error or SLOW SQL >= 200ms> [1.234ms] [rows:0] SELECT … = ?".
void logStatement(std::string_view what, std::chrono::steady_clock::duration took,
                  std::int64_t rows, std::string_view sql) {
  logging::Out(what, " [", millis(took), "] [rows:", rows, "] ", sql);
}

int progressHandler(void* arg) {
  const auto* stop = static_cast<const std::stop_token*>(arg);
  return stop->stop_requested() ? 1 : 0;
}

}  // namespace
}  // namespace detail

// --- Statement ---

Statement::Statement(std::shared_ptr<detail::Connection> conn, sqlite3_stmt* st, std::string sql)
    : conn_(std::move(conn)),
      stmt_(st),
      sql_(std::move(sql)),
      start_(std::chrono::steady_clock::now()) {}

Statement::Statement(Statement&&) noexcept = default;

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    logIfNeeded();
    if (stmt_) conn_->GiveBack(sql_, stmt_.release());
    conn_ = std::move(other.conn_);
    stmt_ = std::move(other.stmt_);
    sql_ = std::move(other.sql_);
    start_ = other.start_;
    busy_ = other.busy_;
    rows_ = other.rows_;
    error_ = std::move(other.error_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Statement::~Statement() {
  logIfNeeded();
  if (stmt_) conn_->GiveBack(sql_, stmt_.release());
}

void Statement::logIfNeeded() {
  if (!stmt_) return;
  if (error_) {
    detail::logStatement(*error_, busy_, rows_, sql_);
  } else if (busy_ > detail::kSlowStatement) {
    detail::logStatement("SLOW SQL >= 200ms", busy_, rows_, sql_);
  }
  error_.reset();
  busy_ = {};
}

Status Statement::Bind(int index, const Value& value) {
  sqlite3_stmt* st = stmt_.get();
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(st, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(st, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(st, index, *d);
  } else {
    const std::string& s = std::get<std::string>(value);
    rc = sqlite3_bind_text64(st, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc == SQLITE_OK) return {};
  Error e = detail::engineError(conn_->get(), rc);
  NoteError(e.message);
  return e;
}

Status Statement::BindAll(const Args& args) {
  const int expected = sqlite3_bind_parameter_count(stmt_.get());
  if (static_cast<std::size_t>(expected) != args.size()) {
    Error e = Fail(ErrorCode::Invalid, "sql: expected " + std::to_string(expected) +
                                           " arguments, got " + std::to_string(args.size()));
    NoteError(e.message);
    return e;
  }
  for (std::size_t i = 0; i < args.size(); ++i) TRY(Bind(static_cast<int>(i) + 1, args[i]));
  return {};
}

Result<bool> Statement::Step() {
  sqlite3* c = conn_->get();
  const bool watch = stop_.stop_possible();
  if (watch) {
    if (stop_.stop_requested()) {
      NoteError("interrupted");
      return Fail(ErrorCode::Cancelled, "interrupted");
    }
    sqlite3_progress_handler(c, 1000, detail::progressHandler, &stop_);
  }
  const auto began = std::chrono::steady_clock::now();
  int rc = sqlite3_step(stmt_.get());
  // The engine gives up at once, without waiting, in a few races (a reader meeting a journal that
  // a commit is removing). Retry those within the same time limit while nothing was read yet and
  // no transaction would be left half done.
  for (auto pause = std::chrono::milliseconds(1);
       (rc & 0xff) == SQLITE_BUSY && rows_ == 0 && retryable() &&
       std::chrono::steady_clock::now() - began < kBusyTimeout;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    sqlite3_reset(stmt_.get());
    std::this_thread::sleep_for(pause);
    rc = sqlite3_step(stmt_.get());
  }
  busy_ += std::chrono::steady_clock::now() - began;
  if (watch) sqlite3_progress_handler(c, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) {
    if (sqlite3_column_count(stmt_.get()) == 0) rows_ = sqlite3_changes64(c);
    return false;
  }
  Error e = detail::engineError(c, rc);
  NoteError(e.message);
  return e;
}

bool Statement::retryable() const {
  return sqlite3_get_autocommit(conn_->get()) != 0 || sql_ == "COMMIT";
}

void Statement::Reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

std::string_view Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

double Statement::Double(int column) const { return sqlite3_column_double(stmt_.get(), column); }

std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

Value Statement::Column(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER:
      return Int64(column);
    case SQLITE_FLOAT:
      return Double(column);
    case SQLITE_NULL:
      return nullptr;
    default:
      return Text(column);
  }
}

std::int64_t Statement::Changes() const { return sqlite3_changes64(conn_->get()); }

std::int64_t Statement::LastInsertID() const { return sqlite3_last_insert_rowid(conn_->get()); }

void Statement::SetStop(std::stop_token stop) { stop_ = std::move(stop); }

void Statement::NoteError(std::string_view message) { error_ = std::string(message); }

// --- Db ---

Db::Db(std::string path, std::shared_ptr<detail::Pool> pool,
       std::shared_ptr<detail::Connection> pinned)
    : path_(std::move(path)), pool_(std::move(pool)), pinned_(std::move(pinned)) {}

Db::~Db() = default;

std::size_t Db::Waiting() const { return pool_->Waiting(); }

std::optional<std::uint64_t> Db::Commits() const { return pool_->Commits(); }

Status Db::CheckFile() { return pool_->CheckFile(); }

bool Db::FileLost() const { return pool_->FileLost(); }

bool Db::SameFile() const { return pool_->SameFile(); }

bool Db::transactionLost() const { return begun_ && !detail::Active(*pinned_); }

Result<Statement> Db::Prepare(std::string_view sql) {
  // The rest of a transaction the engine has rolled back would run outside it, one statement at
  // a time: its work would no longer be all or nothing.
  if (transactionLost()) return detail::TransactionLost();
  std::shared_ptr<detail::Connection> conn = pinned_;
  if (!conn) conn = TRY(pool_->Acquire());
  if (sqlite3_stmt* cached = conn->TakeCached(sql)) {
    Statement st(std::move(conn), cached, std::string(sql));
    if (!pinned_ && sqlite3_stmt_readonly(cached) == 0) TRY(pool_->CheckFile());
    return st;
  }
  sqlite3_stmt* raw = nullptr;
  const auto began = std::chrono::steady_clock::now();
  const int rc =
      sqlite3_prepare_v2(conn->get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    Error e = detail::engineError(conn->get(), rc);
    detail::logStatement(e.message, std::chrono::steady_clock::now() - began, 0, sql);
    return e;
  }
  if (raw == nullptr) {  // only blanks or a comment: nothing the engine would run
    Error e = Fail(ErrorCode::Invalid, "sql: empty statement");
    detail::logStatement(e.message, std::chrono::steady_clock::now() - began, 0, sql);
    return e;
  }
  Statement st(std::move(conn), raw, std::string(sql));
  // A write outside a transaction; InTransaction checks before it begins.
  if (!pinned_ && sqlite3_stmt_readonly(raw) == 0) TRY(pool_->CheckFile());
  return st;
}

Result<std::int64_t> Db::Exec(std::string_view sql, const Args& args, std::stop_token stop) {
  Statement st = TRY(Prepare(sql));
  st.SetStop(std::move(stop));
  TRY(st.BindAll(args));
  while (TRY(st.Step())) {
  }
  return st.Changes();
}

namespace {

// The file is created here, before the engine opens it, so that it never exists with wider
// permission bits: it holds service tokens.
// A path of the file system, not one of the engine's names (":memory:", a "file:" URI).
bool isFilePath(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

Status createPrivate(const std::string& path) {
  if (!isFilePath(path)) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {};
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrorCode::Internal, "unable to open database file");
  ::close(fd);
  return {};
}

// The engine's memory statistics take its global mutex on every allocation, which all
// connections of the process then queue on; nothing here reads them. Must come before the engine
// initialises; a process that already used the engine keeps its setting.
void configureEngineOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::size_t DefaultConnections() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Result<std::int64_t> CountOf(Db& db, std::string_view sql, const Args& args, std::stop_token stop) {
  const auto rows = TRY(detail::Query<detail::Counted>(db, sql, args, std::move(stop)));
  return rows.empty() ? 0 : rows.front().count;
}

Result<std::unique_ptr<Db>> Open(const std::string& path, std::size_t maxConnections) {
  configureEngineOnce();
  TRY(createPrivate(path));
  auto pool = std::make_shared<detail::Pool>(path, maxConnections);
  if (struct stat info{}; isFilePath(path) && ::stat(path.c_str(), &info) == 0) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    pool->Identify(info, ec ? path : absolute.string());
  }
  std::unique_ptr<Db> db(new Db(path, std::move(pool), nullptr));
  // One exchange with the engine: a file that is not a database fails here, not later. The
  // write-ahead log lets readers go on while one writer commits; the mode stays in the file.
  {
    const auto mode = TRY(Raw<detail::JournalMode>(*db, "PRAGMA journal_mode=WAL"));
    if (mode.empty() || mode.front().journal_mode != "wal") return db;
  }
  // Commits are counted in the log's index, so only when the file is in that mode. The index
  // is made by the first read in that mode; the connection that read stays open in the pool,
  // and with it the index.
  std::shared_ptr<detail::Connection> conn = TRY(db->pool_->Acquire());
  char* message = nullptr;
  if (sqlite3_exec(conn->get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &message) !=
      SQLITE_OK) {
    Error e = Fail(ErrorCode::Internal, message != nullptr ? message : "cannot read the schema");
    sqlite3_free(message);
    return e;
  }
  if (auto index = detail::WalIndex::Of(conn->get())) db->pool_->CountingCommits(*index);
  return db;
}

namespace detail {

// BEGIN IMMEDIATE … COMMIT on a transaction's Db. Unless committed, it rolls back at its end,
// and only while the transaction is still active: after the engine has rolled it back by itself
// a ROLLBACK would fail "cannot rollback - no transaction is active".
class Transaction {
 public:
  explicit Transaction(Db& tx) : tx_(tx) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (tx_.begun_ && Active(*tx_.pinned_)) (void)tx_.Exec("ROLLBACK");
    tx_.begun_ = false;
  }

  Status Begin() {
    TRY(tx_.Exec("BEGIN IMMEDIATE"));
    tx_.begun_ = true;
    return {};
  }
  // A COMMIT that fails while the transaction stays active (a lock) is rolled back at the end.
  Status Commit() {
    if (!Active(*tx_.pinned_)) return TransactionLost();
    TRY(tx_.Exec("COMMIT"));
    tx_.begun_ = false;
    return {};
  }

 private:
  Db& tx_;
};

// SAVEPOINT … RELEASE inside a transaction. Unless released, it rolls back to its start and
// releases itself at its end, while the transaction is still active (an engine that rolled the
// whole transaction back took the savepoint with it).
class Savepoint {
 public:
  explicit Savepoint(Db& tx) : tx_(tx), name_("sp" + std::to_string(++tx.savepoints_)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() {
    if (begun_ && Active(*tx_.pinned_)) {
      (void)tx_.Exec("ROLLBACK TO " + name_);
      (void)tx_.Exec("RELEASE " + name_);
    }
    --tx_.savepoints_;
  }

  Status Begin() {
    TRY(tx_.Exec("SAVEPOINT " + name_));
    begun_ = true;
    return {};
  }
  Status Release() {
    if (!Active(*tx_.pinned_)) return TransactionLost();
    TRY(tx_.Exec("RELEASE " + name_));
    begun_ = false;
    return {};
  }

 private:
  Db& tx_;
  const std::string name_;
  bool begun_ = false;
};

}  // namespace detail

Status Close(std::unique_ptr<Db> db) { return db->pool_->Close(); }

Status InTransaction(Db& db, const std::function<Status(Db&)>& work) {
  if (db.pinned_) {
    detail::Savepoint savepoint(db);
    TRY(savepoint.Begin());
    TRY(work(db));
    return savepoint.Release();
  }
  TRY(db.pool_->CheckFile());
  // The connection first, then the turn: the writer whose turn it is never waits for the pool.
  auto conn = TRY(db.pool_->Acquire());
  if (!db.pool_->TakeWriteTurn(kBusyTimeout)) {
    return Fail(ErrorCode::Internal, "database is locked");
  }
  struct Turn {
    detail::Pool& pool;
    ~Turn() { pool.GiveBackWriteTurn(); }
  } turn{*db.pool_};
  Db tx(db.path_, db.pool_, std::move(conn));
  detail::Transaction transaction(tx);
  TRY(transaction.Begin());
  TRY(work(tx));
  return transaction.Commit();
}

}  // namespace db
