#pragma once
// A thin RAII layer over the SQLite C API, used only inside the store.
//
// - Conn owns one connection; Stmt owns one prepared statement and must be destroyed
//   before its Conn (declare statements after the connection they run on).
// - Texts are bound with their byte length, so a NUL byte inside one is data, never an
//   end. Bound texts are not copied: they must outlive the statement's next step, so a
//   temporary string cannot be bound (its overloads are deleted); name it first.
// - Every failure answers the engine's error text, read at once (before any rollback
//   could replace it).
// - Tx is a deferred transaction that rolls back unless committed.
// A connection and its statements belong to the thread that opened it.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "platform/file.hpp"

namespace svt::store::sql {

template <class T>
using Result = tl::expected<T, std::string>;

class Conn {
 public:
  Conn() = default;
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn() { close(); }
  Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      close();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Read-write, created when missing, URI names, no per-connection mutex; extended result
  // codes on and a 5000 ms busy time-out.
  static Result<Conn> open(const std::string& path);

  sqlite3* get() const { return db_; }
  std::string errmsg() const;
  // Runs a batch of statements; the first failing one answers its text.
  Result<void> exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt() {
    if (st_) sqlite3_finalize(st_);
  }
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      if (st_) sqlite3_finalize(st_);
      st_ = std::exchange(o.st_, nullptr);
      db_ = o.db_;
    }
    return *this;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  static Result<Stmt> prepare(const Conn& conn, std::string_view sql);

  // Binding (1-based), chainable; a failing bind is reported by the next step.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, std::string&& text) = delete;
  Stmt& bind(int i, std::optional<std::string>&& text) = delete;
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::optional<std::string>& text);
  Stmt& bind(int i, const std::optional<std::string_view>& text);
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, const std::optional<std::int64_t>& v);
  Stmt& bind(int i, double v);
  Stmt& bind(int i, const std::optional<double>& v);
  Stmt& bind_null(int i);

  // true: a row is ready; false: done.
  Result<bool> step();
  // Runs to completion (a write), then resets.
  Result<void> run();
  void reset();

  // Column readers (0-based). A stored value of another kind answers the type-conversion
  // text naming the column.
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<std::optional<std::int64_t>> opt_int64(int i) const;
  Result<double> real(int i) const;
  Result<std::optional<double>> opt_real(int i) const;
  bool is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  // A text value without a copy, valid until the next step or reset; none for a value of
  // another kind.
  std::optional<std::string_view> text_view(int i) const;

 private:
  std::string type_error(int i) const;
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_rc_ = SQLITE_OK;
  std::string bind_error_;
};

// Starts the disk writes of what a connection's write-ahead log holds so far, without
// waiting for them: a long write transaction calls it now and then, so that the sync at its
// commit has little left to wait for. Nothing happens where the log cannot be opened. (The
// log file carries no locks, so a descriptor of our own on it is safe to close.)
class LogWriteback {
 public:
  explicit LogWriteback(const Conn& conn);
  ~LogWriteback();
  LogWriteback(const LogWriteback&) = delete;
  LogWriteback& operator=(const LogWriteback&) = delete;
  void start();
  // Waits until the log is on the disk: a write that leaves the commit's sync to after its
  // lock (synchronous NORMAL) answers only then. Answers the system's error number.
  tl::expected<void, int> sync();

 private:
  bool open();
  std::string path_;
  platform::FileDescriptor fd_;
};

// Takes the log's automatic checkpoint off this connection's commits: a commit that leaves
// the log at or past the connection's checkpoint size only notes that a checkpoint is due,
// and the caller has it run elsewhere (a large write answers without waiting for the copy
// into the database file). The commit syncs the log as before, so what it wrote does not
// depend on the checkpoint. Destroyed, it gives the connection its own checkpoint back.
class DeferredCheckpoint {
 public:
  explicit DeferredCheckpoint(Conn& conn);
  ~DeferredCheckpoint();
  DeferredCheckpoint(const DeferredCheckpoint&) = delete;
  DeferredCheckpoint& operator=(const DeferredCheckpoint&) = delete;
  bool due() const { return limit_ > 0 && frames_ >= limit_; }

 private:
  static int note_commit(void* self, sqlite3*, const char*, int frames);
  sqlite3* db_;
  int limit_ = 0;
  int frames_ = 0;
};

// The program's own writers wait for each other in order rather than by the engine's busy
// time-out alone. `wait_in_turn` gives a connection a busy handler that, while a long write
// of this process holds the write lock (a `LongWrite` lives), waits for it to end, without
// counting that wait; otherwise it retries every millisecond (the engine's handler sleeps up
// to 100 ms between tries and loses a lock let go for less than that) and gives up after the
// busy time-out of 5000 ms, as the engine's does.
void wait_in_turn(Conn& conn);

// Marks the process's long write under way: held while a large write holds the write lock.
class LongWrite {
 public:
  LongWrite();
  ~LongWrite();
  LongWrite(const LongWrite&) = delete;
  LongWrite& operator=(const LongWrite&) = delete;
};

// "BEGIN DEFERRED" (or "BEGIN IMMEDIATE") ... "COMMIT"; destroyed uncommitted, it rolls back.
class Tx {
 public:
  static Result<Tx> begin(Conn& conn);
  // Takes the write lock at once (waiting up to the busy time-out), so that what the
  // transaction reads first is the state it writes on.
  static Result<Tx> begin_immediate(Conn& conn);
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx() { rollback(); }
  // A failing commit rolls back and answers the engine's text.
  Result<void> commit();
  void rollback();

 private:
  explicit Tx(Conn& c) : conn_(&c) {}
  Conn* conn_;
};

}  // namespace svt::store::sql
