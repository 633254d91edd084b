// The job registry: rows of `jobs`, and the changes announced with "job://changed".
#include <atomic>
#include <mutex>

#include "platform/log.hpp"
#include "store/internal.hpp"

namespace svt::store {
namespace {

// Stores each job as one row and announces its changes. enqueue_job builds a new record and
// update_job lays the given fields over a stored one; both pass the whole record to save_job and,
// only once that succeeds, to announce, all under one lock. Rows are read back by list_jobs
// through read_job. Failures return as Result errors.
std::atomic<std::uint64_t> job_sequence{1};

// Every change of a job (search, change, save, event) runs under this lock, so that two
// updates of one job cannot each write back a copy missing the other's change (a late
// progress report turning a finished job back into a running one), and the events leave
// in the order of the saves.
std::mutex& job_changes() {
  // Never deleted, so a thread still changing a job while the program exits does not meet a
  // destroyed mutex.
  static std::mutex* m = new std::mutex();
  return *m;
}

// read_job and save_job both depend on this order: retry_policy, for one, is read at index 12 and
// bound at 13. A new column must go into the reads, placeholders, binds and update list together.
constexpr const char* kColumns =
    "id, job_type, state, current_count, total_count, bytes_done, bytes_total, current_item, message, error, "
    "cancellable, pausable, retry_policy, created_at, updated_at, finished_at";

Result<JobRecord> read_job(const sql::Stmt& st) {
  JobRecord j;
  SVT_READ(st.text(0), j.id);
  SVT_READ(st.text(1), j.job_type);
  SVT_READ(st.text(2), j.state);
  SVT_READ(st.int64(3), j.current_count);
  SVT_READ(st.int64(4), j.total_count);
  SVT_READ(st.int64(5), j.bytes_done);
  SVT_READ(st.int64(6), j.bytes_total);
  SVT_READ(st.opt_text(7), j.current_item);
  SVT_READ(st.text(8), j.message);
  SVT_READ(st.opt_text(9), j.error);
  {
    // save_job writes the flags as 0 or 1; any non-zero value reads back as true.
    auto c = st.int64(10);
    if (!c) return fail(c.error());
    j.cancellable = *c != 0;
    auto p = st.int64(11);
    if (!p) return fail(p.error());
    j.pausable = *p != 0;
  }
  SVT_READ(st.text(12), j.retry_policy);
  SVT_READ(st.int64(13), j.created_at);
  SVT_READ(st.int64(14), j.updated_at);
  SVT_READ(st.opt_int64(15), j.finished_at);
  return j;
}

// The change is already stored, so an exception here is only logged and the caller still gets its
// job. The lock is held: nothing emit runs on this thread may call enqueue_job or update_job, as
// std::mutex is not recursive.
void announce(shell::App& app, const JobRecord& job) {
  try {
    app.emit("job://changed", to_json(job));
  } catch (const std::exception& e) {
    svt::log::get("store::jobs")->debug("job event not sent: {}", e.what());
  }
}

bool is_final(const std::string& state) { return state == "done" || state == "failed" || state == "cancelled"; }

}  // namespace

// Inserts the row, or overwrites the one with the same id except for job_type and created_at.
// Every other column is replaced, so the record passed must be complete. Callers hold the lock; it
// is not taken here.
Result<void> save_job(const JobRecord& job) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(
      *conn, std::string("INSERT INTO jobs (") + kColumns +
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                 "ON CONFLICT(id) DO UPDATE SET state = excluded.state, current_count = excluded.current_count, "
                 "total_count = excluded.total_count, bytes_done = excluded.bytes_done, "
                 "bytes_total = excluded.bytes_total, current_item = excluded.current_item, "
                 "message = excluded.message, error = excluded.error, cancellable = excluded.cancellable, "
                 "pausable = excluded.pausable, retry_policy = excluded.retry_policy, "
                 "updated_at = excluded.updated_at, finished_at = excluded.finished_at");
  if (!st) return fail(st.error());
  st->bind(1, job.id)
      .bind(2, job.job_type)
      .bind(3, job.state)
      .bind(4, job.current_count)
      .bind(5, job.total_count)
      .bind(6, job.bytes_done)
      .bind(7, job.bytes_total)
      .bind(8, job.current_item)
      .bind(9, job.message)
      .bind(10, job.error)
      .bind(11, std::int64_t{job.cancellable ? 1 : 0})
      .bind(12, std::int64_t{job.pausable ? 1 : 0})
      .bind(13, job.retry_policy)
      .bind(14, job.created_at)
      .bind(15, job.updated_at)
      .bind(16, job.finished_at);
  return st->run();
}

// Most recently updated first; one unreadable row fails the whole list. In SQLite a limit of 0
// gives no rows and a negative one means no limit.
Result<std::vector<JobRecord>> list_jobs(std::int64_t limit) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, std::string("SELECT ") + kColumns + " FROM jobs ORDER BY updated_at DESC LIMIT ?1");
  if (!st) return fail(st.error());
  st->bind(1, limit);
  std::vector<JobRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto job = read_job(*st);
    if (!job) return fail(job.error());
    out.push_back(std::move(*job));
  }
  return out;
}

// Returns the number of jobs put back in the queue; states outside the list, such as 'done', are
// not touched.
Result<std::uint64_t> recover_interrupted_jobs() {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn,
                               "UPDATE jobs SET state = 'queued', message = 'Pendiente tras reiniciar la aplicación', "
                               "updated_at = strftime('%s', 'now') WHERE state IN ('running', 'pausing', 'cancelling')");
  if (!st) return fail(st.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return static_cast<std::uint64_t>(conn->changes());
}

Result<JobRecord> enqueue_job(shell::App& app, const EnqueueJobRequest& request) {
  std::lock_guard lock(job_changes());
  const std::int64_t seconds = now_seconds();
  const std::int64_t millis = now_millis();
  // The counter restarts at 1 with each process, where the milliseconds tell the ids apart; within
  // one millisecond the counter does, as in job_scan_1700000000000_2.
  const std::uint64_t seq = job_sequence.fetch_add(1);
  JobRecord job;
  job.id = "job_" + request.job_type + "_" + std::to_string(millis) + "_" + std::to_string(seq);
  job.job_type = request.job_type;
  job.state = "queued";
  job.total_count = request.total_count;
  job.bytes_total = request.bytes_total;
  job.message = request.message;
  job.cancellable = request.cancellable;
  job.pausable = request.pausable;
  job.retry_policy = "manual";
  job.created_at = seconds;
  job.updated_at = seconds;
  if (auto saved = save_job(job); !saved) return fail(saved.error());
  announce(app, job);
  return job;
}

Result<JobRecord> update_job(shell::App& app, const UpdateJobRequest& request) {
  std::lock_guard lock(job_changes());
  // save_job replaces nearly the whole row, so the stored record is read first. Only the
  // kChangeableJobs most recently updated jobs are searched; an older one counts as not found.
  auto jobs = list_jobs(kChangeableJobs);
  if (!jobs) return fail(jobs.error());
  JobRecord* found = nullptr;
  for (auto& j : *jobs) {
    if (j.id == request.id) {
      found = &j;
      break;
    }
  }
  if (!found) return fail("Trabajo no encontrado");
  JobRecord job = std::move(*found);
  // An absent field keeps the stored value; a present one replaces it, even with 0.
  if (request.state) job.state = *request.state;
  if (request.current_count) job.current_count = *request.current_count;
  if (request.total_count) job.total_count = *request.total_count;
  if (request.bytes_done) job.bytes_done = *request.bytes_done;
  if (request.bytes_total) job.bytes_total = *request.bytes_total;
  if (request.current_item) job.current_item = *request.current_item;
  if (request.message) job.message = *request.message;
  if (request.error) job.error = *request.error;
  job.updated_at = now_seconds();
  if (is_final(job.state)) job.finished_at = job.updated_at;
  if (auto saved = save_job(job); !saved) return fail(saved.error());
  announce(app, job);
  return job;
}

// Leaves counters and message as they are. It must not take the lock itself, since update_job
// does.
Result<JobRecord> transition_job(shell::App& app, const std::string& id, const std::string& state) {
  UpdateJobRequest request;
  request.id = id;
  request.state = state;
  return update_job(app, request);
}

}  // namespace svt::store
