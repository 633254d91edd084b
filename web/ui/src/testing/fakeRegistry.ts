// The native job registry as unit tests need it: enqueue makes a queued job, every
// change answers the record and announces it, as the native side does.
import type { JobRecord } from '../types/records';
import type { FakeHost } from './fakeHost';
import { job } from './fixtures';

export const JOB_CHANGED = 'job://changed';

/** Answers the job commands on the fake host; answers the rows by id. */
export function addJobRegistry(fake: FakeHost): Map<string, JobRecord> {
  let clock = 1000;
  let n = 0;
  const rows = new Map<string, JobRecord>();
  const change = (id: string, fields: object) => {
    const next = { ...rows.get(id)!, ...fields, updatedAt: ++clock };
    rows.set(id, next);
    fake.emit(JOB_CHANGED, next);
    return next;
  };
  fake.handle('list_jobs', () => [...rows.values()].sort((a, b) => b.updatedAt - a.updatedAt));
  fake.handle('enqueue_job', ({ request }) => {
    const r = request as Record<string, unknown>;
    const id = `job_${r.jobType}_${++n}`;
    rows.set(id, job({ id, jobType: String(r.jobType), state: 'queued', totalCount: Number(r.totalCount ?? 0), bytesTotal: Number(r.bytesTotal ?? 0), message: String(r.message ?? ''), cancellable: r.cancellable !== false, pausable: r.pausable === true, updatedAt: ++clock }));
    fake.emit(JOB_CHANGED, rows.get(id));
    return rows.get(id);
  });
  fake.handle('update_job', ({ request }) => {
    const { id, ...fields } = request as { id: string };
    if (!rows.has(id)) throw 'Trabajo no encontrado';
    return change(id, fields);
  });
  for (const [cmd, state] of [['cancel_job', 'cancelling'], ['pause_job', 'paused'], ['resume_job', 'running']] as const) {
    fake.handle(cmd, ({ id }) => change(String(id), { state }));
  }
  return rows;
}
