import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost } from '../testing/fakeHost';
import { job } from '../testing/fixtures';
import { addJobRegistry } from '../testing/fakeRegistry';
import { EVENTS_RESUMED_EVENT, JOB_CHANGED_EVENT, LEFT_OVER_MESSAGE, mergeJob, useJobsStore } from './jobs';

beforeEach(() => setActivePinia(createPinia()));
afterEach(() => {
  delete window.__SORVANTA__;
});

// A registry that behaves like the native one.
function registry() {
  const fake = installFakeHost();
  return { fake, rows: addJobRegistry(fake) };
}

describe('merging a record', () => {
  it('keeps one record per job, latest change first; among equal times the one received last', () => {
    let list = mergeJob([], job({ id: 'a', updatedAt: 5 }));
    list = mergeJob(list, job({ id: 'b', updatedAt: 7 }));
    list = mergeJob(list, job({ id: 'c', updatedAt: 6 }));
    expect(list.map((j) => j.id)).toEqual(['b', 'c', 'a']);
    list = mergeJob(list, job({ id: 'a', updatedAt: 7, message: 'first' }));
    list = mergeJob(list, job({ id: 'a', updatedAt: 7, message: 'second' }));
    expect(list.map((j) => [j.id, j.message])).toEqual([['a', 'second'], ['b', ''], ['c', '']]);
  });
});

describe('the jobs store', () => {
  it('mirrors a job through start, progress and completion; ended jobs leave the active list', async () => {
    registry();
    const jobs = useJobsStore();
    await jobs.initialize();
    const started = await jobs.startJob({ jobType: 'parse', totalCount: 3, message: 'Analizando metadata y huellas…' });
    expect(started).toMatchObject({ state: 'running', totalCount: 3 });
    await jobs.updateJob(started!.id, { currentCount: 2 });
    expect(jobs.activeJobs.map((j) => [j.id, j.currentCount])).toEqual([[started!.id, 2]]);
    await jobs.completeJob(started!.id);
    expect(jobs.jobs[0]).toMatchObject({ state: 'done', message: 'Completado' });
    expect(jobs.activeJobs).toEqual([]);
    expect(jobs.jobs).toHaveLength(1);
  });

  it('a failure becomes both the message and the error; cancelling ends with its message', async () => {
    const { fake } = registry();
    const jobs = useJobsStore();
    const a = await jobs.startJob({ jobType: 'export' });
    const b = await jobs.startJob({ jobType: 'parse' });
    await jobs.failJob(a!.id, new Error('disco lleno'));
    await jobs.cancelJob(b!.id);
    await jobs.markCancelled(b!.id, 'Importación cancelada');
    expect(fake.callsOf('update_job').at(-2)).toEqual({ request: { id: a!.id, state: 'failed', message: 'disco lleno', error: 'disco lleno' } });
    expect(fake.callsOf('cancel_job')).toEqual([{ id: b!.id }]);
    expect(jobs.jobs.find((j) => j.id === b!.id)).toMatchObject({ state: 'cancelled', message: 'Importación cancelada' });
  });

  it('subscribes before it lists, so a change made while the list is on its way is not lost', async () => {
    const { fake, rows } = registry();
    rows.set('old', job({ id: 'old', state: 'queued', updatedAt: 10 }));
    const listed = deferred<unknown>();
    fake.handle('list_jobs', () => listed.promise);
    const jobs = useJobsStore();
    const init = jobs.initialize();
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.log.slice(0, 2)).toEqual([`listen ${JOB_CHANGED_EVENT}`, 'list_jobs']);
    // The list was read before this change, and the change arrives before the list.
    const snapshot = [rows.get('old')!];
    fake.emit(JOB_CHANGED_EVENT, job({ id: 'old', state: 'cancelled', updatedAt: 11 }));
    fake.emit(JOB_CHANGED_EVENT, job({ id: 'new', state: 'running', updatedAt: 12 }));
    listed.resolve(snapshot);
    await init;
    expect(jobs.jobs.map((j) => [j.id, j.state])).toEqual([['new', 'running'], ['old', 'cancelled']]);
    fake.emit(JOB_CHANGED_EVENT, job({ id: 'new', state: 'done', updatedAt: 13 }));
    expect(jobs.activeJobs).toEqual([]);
  });

  it('lists the registry again when the event connection comes back, so no change missed meanwhile stays stale', async () => {
    const { fake, rows } = registry();
    rows.set('a', job({ id: 'a', state: 'running', updatedAt: 10 }));
    const jobs = useJobsStore();
    await jobs.initialize();
    expect(fake.listeners(EVENTS_RESUMED_EVENT)).toBe(1);
    // Changes whose events were lost while the connection was down.
    rows.set('a', job({ id: 'a', state: 'done', updatedAt: 12 }));
    rows.set('b', job({ id: 'b', state: 'running', updatedAt: 11 }));
    fake.emit(EVENTS_RESUMED_EVENT, null);
    await new Promise((r) => setTimeout(r, 0));
    expect(jobs.jobs.map((j) => [j.id, j.state])).toEqual([['a', 'done'], ['b', 'running']]);
    expect(fake.callsOf('list_jobs')).toHaveLength(2);
    jobs.dispose();
    expect(fake.listeners(EVENTS_RESUMED_EVENT)).toBe(0);
  });

  it('a failing list reaches the caller and leaves no subscription behind', async () => {
    const { fake } = registry();
    fake.handle('list_jobs', () => {
      throw 'database is locked';
    });
    const jobs = useJobsStore();
    await expect(jobs.initialize()).rejects.toBe('database is locked');
    expect(fake.listeners(JOB_CHANGED_EVENT)).toBe(0);
    expect(jobs.initialized).toBe(false);
  });

  it('initializes once, and dispose ends the subscription', async () => {
    const { fake } = registry();
    const jobs = useJobsStore();
    await jobs.initialize();
    await jobs.initialize();
    expect(fake.callsOf('list_jobs')).toHaveLength(1);
    expect(fake.listeners(JOB_CHANGED_EVENT)).toBe(1);
    jobs.dispose();
    expect(fake.listeners(JOB_CHANGED_EVENT)).toBe(0);
  });

  it('outside the program makes no job and subscribes to nothing', async () => {
    const jobs = useJobsStore();
    await jobs.initialize();
    expect(await jobs.startJob({ jobType: 'convert' })).toBeNull();
    expect(jobs.initialized).toBe(false);
  });

  it('tells its own running jobs from jobs left by an earlier start', async () => {
    const { rows } = registry();
    rows.set('left', job({ id: 'left', state: 'queued', updatedAt: 1 }));
    const jobs = useJobsStore();
    await jobs.initialize();
    const mine = await jobs.startJob({ jobType: 'convert', pausable: true });
    expect(jobs.isOwnActiveJob(mine!)).toBe(true);
    expect(jobs.isOwnActiveJob(jobs.jobs.find((j) => j.id === 'left')!)).toBe(false);
    const done = await jobs.completeJob(mine!.id);
    expect(jobs.isOwnActiveJob(done)).toBe(false);
  });

  it('ends every job an earlier start left waiting as cancelled, and nothing of its own or already ended', async () => {
    const { fake, rows } = registry();
    const left = [
      ['convert', 'queued'], ['sync', 'queued'], ['identify', 'queued'], ['parse', 'queued'], ['scan', 'queued'],
      ['convert', 'paused'],
    ] as const;
    left.forEach(([jobType, state], i) => rows.set(`left${i}`, job({ id: `left${i}`, jobType, state, updatedAt: 10 + i })));
    rows.set('gone', job({ id: 'gone', state: 'queued', updatedAt: 30 }));
    rows.set('ended', job({ id: 'ended', state: 'done', message: 'Completado', updatedAt: 40 }));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const jobs = useJobsStore();
    await jobs.initialize();
    const mine = await jobs.startJob({ jobType: 'convert' });
    // A row that vanished from the registry fails alone; the others are ended all the same.
    rows.delete('gone');
    await jobs.endLeftOverJobs();
    const ended = fake.callsOf('update_job').slice(1).map((c) => c.request as { id: string });
    expect(ended.sort((x, y) => x.id.localeCompare(y.id))).toEqual(
      ['gone', ...left.map((_, i) => `left${i}`)].map((id) => ({ id, state: 'cancelled', message: LEFT_OVER_MESSAGE })),
    );
    expect(warn).toHaveBeenCalledOnce();
    expect(jobs.activeJobs.map((j) => j.id).sort()).toEqual(['gone', mine!.id].sort());
    expect(rows.get('ended')!.state).toBe('done');
    expect(rows.get('left0')).toMatchObject({ state: 'cancelled', message: 'Interrumpido al cerrar la aplicación' });
    // What it ended stays in view as interrupted, with its progress; the one it could not end does not.
    expect(jobs.interruptedJobs.map((j) => j.id).sort()).toEqual(left.map((_, i) => `left${i}`));
    expect(jobs.interruptedJobs.every((j) => j.state === 'cancelled' && j.message === LEFT_OVER_MESSAGE)).toBe(true);
    warn.mockRestore();
  });
});
