/*
 * Wraps SQLite connections, statements and transactions so that failures come back as results with
 * the engine's message. A statement remembers its first bind error and reports it at the next
 * step, so binds can be chained and checked once. Other types sync the write-ahead log through a
 * file handle of their own and hold off automatic checkpoints while an object lives. Connections
 * set to wait in turn hold out while another thread's long write is under way, which they learn
 * from a process-wide count under a mutex and each thread's own share of it.
 */
#include "store/sqlite.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/file.hpp"

namespace svt::store::sql {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Result<Conn> Conn::open(const std::string& path) {
  // Before the engine's first use (nothing else opens it): without its memory statistics,
  // which nothing reads, no allocation of a statement takes the engine's global lock.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  sqlite3* db = nullptr;
  // NOMUTEX leaves out the connection's own lock, so two threads must not use one connection at
  // the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // The engine can return a handle even when opening fails, and that handle needs closing too, so
  // it gets its owner before the check.
  Conn conn(db);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return tl::unexpected(text);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return conn;
}

std::string Conn::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

Result<void> Conn::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errstr(rc);
    // The engine allocated the message, so it is copied first and then freed. sqlite3_free accepts
    // null.
    sqlite3_free(err);
    return tl::unexpected(text);
  }
  return {};
}

void Conn::close() {
  if (db_) {
    // Every statement of this connection is finalised by its owner first; close_v2 keeps
    // the engine safe even if one were not.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Stmt> Stmt::prepare(const Conn& conn, std::string_view sql) {
  Stmt s;
  s.db_ = conn.get();
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(conn.errmsg());
  return s;
}

namespace {
// Keeps the first failure only, with its message read at once, before another call on the
// connection can replace it.
inline void note(int rc, sqlite3* db, int& bind_rc, std::string& bind_error) {
  if (rc != SQLITE_OK && bind_rc == SQLITE_OK) {
    bind_rc = rc;
    bind_error = sqlite3_errmsg(db);
  }
}
}  // namespace

// The engine keeps the pointer and makes no copy (SQLITE_STATIC), so the caller's bytes must stay
// in place and unchanged until the statement is reset or the parameter is bound again.
Stmt& Stmt::bind(int i, std::string_view text) {
  // A non-null pointer even for the empty text: NULL would bind SQL NULL.
  static const char empty = 0;
  note(sqlite3_bind_text64(st_, i, text.empty() ? &empty : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
       db_, bind_rc_, bind_error_);
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& text) {
  return text ? bind(i, std::string_view(*text)) : bind_null(i);
}
Stmt& Stmt::bind(int i, const std::optional<std::string_view>& text) { return text ? bind(i, *text) : bind_null(i); }
Stmt& Stmt::bind(int i, std::int64_t v) {
  note(sqlite3_bind_int64(st_, i, v), db_, bind_rc_, bind_error_);
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind(int i, double v) {
  note(sqlite3_bind_double(st_, i, v), db_, bind_rc_, bind_error_);
  return *this;
}
Stmt& Stmt::bind(int i, const std::optional<double>& v) { return v ? bind(i, *v) : bind_null(i); }
Stmt& Stmt::bind_null(int i) {
  note(sqlite3_bind_null(st_, i), db_, bind_rc_, bind_error_);
  return *this;
}

// True means a row is ready, false that the statement has finished. After a failed bind nothing is
// run until reset() clears the error.
Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return tl::unexpected(bind_error_);
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(std::string(sqlite3_errmsg(db_)));
}

// Passes over any rows to the end and resets on success and failure alike, so the statement can be
// bound again at once.
Result<void> Stmt::run() {
  auto r = step();
  while (r && *r) r = step();
  if (!r) {
    std::string text = r.error();
    reset();
    return tl::unexpected(text);
  }
  reset();
  return {};
}

void Stmt::reset() {
  sqlite3_reset(st_);
  // Without this, a parameter left unbound next time would keep its last value, whose text may be
  // gone by then.
  sqlite3_clear_bindings(st_);
  bind_rc_ = SQLITE_OK;
  bind_error_.clear();
}

// A NULL in the second column, named year, reads "Invalid column type Null at index: 1, name:
// year".
std::string Stmt::type_error(int i) const {
  const char* name = sqlite3_column_name(st_, i);
  return std::string("Invalid column type ") + type_name(sqlite3_column_type(st_, i)) + " at index: " +
         std::to_string(i) + ", name: " + (name ? name : "");
}

Result<std::string> Stmt::text(int i) const {
  // Asked before sqlite3_column_text, which would turn a number into text.
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return tl::unexpected(type_error(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}
// The view points into the engine's memory and ends with the next step, reset or finalise.
std::optional<std::string_view> Stmt::text_view(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}
Result<std::optional<std::string>> Stmt::opt_text(int i) const {
  if (is_null(i)) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return tl::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}
Result<std::int64_t> Stmt::int64(int i) const {
  if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return tl::unexpected(type_error(i));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
}
Result<std::optional<std::int64_t>> Stmt::opt_int64(int i) const {
  if (is_null(i)) return std::optional<std::int64_t>();
  auto v = int64(i);
  if (!v) return tl::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}
Result<double> Stmt::real(int i) const {
  int type = sqlite3_column_type(st_, i);
  // Whole numbers are accepted too, so a stored 1 reads as 1.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return tl::unexpected(type_error(i));
  return sqlite3_column_double(st_, i);
}
Result<std::optional<double>> Stmt::opt_real(int i) const {
  if (is_null(i)) return std::optional<double>();
  auto v = real(i);
  if (!v) return tl::unexpected(v.error());
  return std::optional<double>(*v);
}

LogWriteback::LogWriteback(const Conn& conn) {
  const char* db = sqlite3_db_filename(conn.get(), "main");
  // A database in memory has no file name; path_ then stays empty and open() gives false.
  if (db == nullptr || *db == '\0') return;
  const char* log = sqlite3_filename_wal(db);
  if (log != nullptr) path_ = log;
}

LogWriteback::~LogWriteback() = default;

bool LogWriteback::open() {
  // Opened at the first use: the log may only come with the transaction's first pages.
  if (!fd_ && !path_.empty()) {
    // A failed open is not remembered, so the next call tries again.
    if (auto opened = platform::open_file(path_, platform::OpenFor::read_no_link)) fd_ = std::move(*opened);
  }
  return static_cast<bool>(fd_);
}

void LogWriteback::start() {
  if (open()) platform::start_writeback(fd_.get());
}

tl::expected<void, int> LogWriteback::sync() {
  // A log that cannot be opened was never written by this connection.
  if (!open()) return {};
  return platform::sync_file(fd_.get());
}

// The engine's automatic checkpoint is itself a commit hook, and a connection has only one, so
// ours switches it off. The hook holds this object's address, so the object must stay where it is.
DeferredCheckpoint::DeferredCheckpoint(Conn& conn) : db_(conn.get()) {
  // The size the connection checkpoints at (0: it does not); read before the hook replaces
  // its own.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA wal_autocheckpoint", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    limit_ = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  if (limit_ > 0) sqlite3_wal_hook(db_, &DeferredCheckpoint::note_commit, this);
}

DeferredCheckpoint::~DeferredCheckpoint() {
  if (limit_ > 0) sqlite3_wal_autocheckpoint(db_, limit_);
}

// The engine passes the log's size in pages after each commit, and the latest one replaces the
// last.
int DeferredCheckpoint::note_commit(void* self, sqlite3*, const char*, int frames) {
  static_cast<DeferredCheckpoint*>(self)->frames_ = frames;
  return SQLITE_OK;
}

namespace {

struct LongWrites {
  std::mutex mutex;
  std::condition_variable ended;
  int under_way = 0;
};

LongWrites& long_writes() {
  static LongWrites w;
  return w;
}

// The long write's own thread never waits for itself.
thread_local int long_writes_here = 0;

constexpr std::chrono::milliseconds kBusyTimeout(5000);

// The engine calls this while a lock is busy, with tries at 0 for a new wait; 1 means try again, 0
// give up. Another thread's long write is waited out without a limit, and the five seconds start
// afresh when it ends. Any other holder is polled every millisecond.
int wait_for_turn(void*, int tries) {
  using Clock = std::chrono::steady_clock;
  // A connection belongs to one thread, and a thread waits for one lock at a time.
  thread_local Clock::time_point since;
  if (tries == 0) since = Clock::now();
  {
    LongWrites& w = long_writes();
    std::unique_lock lock(w.mutex);
    // With one long write under way, its own thread compares 1 > 1 and goes on to the timed wait,
    // while any other compares 1 > 0 and sleeps.
    if (w.under_way > long_writes_here) {
      w.ended.wait(lock, [&] { return w.under_way <= long_writes_here; });
      since = Clock::now();
      return 1;
    }
  }
  if (Clock::now() - since >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

// Replaces the time-out set in Conn::open, as a connection has one busy handler.
void wait_in_turn(Conn& conn) { sqlite3_busy_handler(conn.get(), &wait_for_turn, nullptr); }

// Has to end on the thread that began it, because that thread's own count is raised too.
LongWrite::LongWrite() {
  LongWrites& w = long_writes();
  std::lock_guard lock(w.mutex);
  ++w.under_way;
  ++long_writes_here;
}

LongWrite::~LongWrite() {
  LongWrites& w = long_writes();
  {
    std::lock_guard lock(w.mutex);
    --w.under_way;
    --long_writes_here;
  }
  // Called after the lock is released, so a woken thread can take it at once.
  w.ended.notify_all();
}

// Takes no lock yet, so a busy database shows only at a later statement.
Result<Tx> Tx::begin(Conn& conn) {
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return tl::unexpected(r.error());
  return Tx(conn);
}

// Takes the write lock now, so a busy database shows here and not halfway through.
Result<Tx> Tx::begin_immediate(Conn& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return tl::unexpected(r.error());
  return Tx(conn);
}

Result<void> Tx::commit() {
  if (!conn_) return {};
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A COMMIT refused as busy leaves the transaction open. r already holds its own message, which
    // the rollback does not change.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Tx::rollback() {
  if (conn_) {
    // A failed COMMIT may already have ended the transaction; only roll back an open one.
    if (!sqlite3_get_autocommit(conn_->get())) (void)conn_->exec("ROLLBACK");
    conn_ = nullptr;
  }
}

}  // namespace svt::store::sql
