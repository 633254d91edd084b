import { describe, expect, it, vi } from 'vitest';
import { job } from '../testing/fixtures';
import type { JobRecord } from '../types/records';
import {
  cancelJobControl,
  JobRun,
  PAUSE_POLL_MS,
  pauseJobControl,
  resumeJobControl,
  type JobControlParts,
  type JobRecords,
} from './jobControls';

function parts(current: string | null) {
  const calls: string[] = [];
  const act = (name: string) => async () => void calls.push(name);
  const p: JobControlParts = {
    jobs: {
      cancelJob: async (id) => void calls.push(`cancel_job ${id}`),
      markCancelled: async (id, message) => void calls.push(`cancelled ${id} ${message ?? 'Cancelado'}`),
    },
    isCurrentRun: (j: JobRecord) => j.id === current,
    conversion: { cancel: act('cancelConversion'), pause: act('pauseConversion'), resume: act('resumeConversion') },
    transfer: { cancel: act('cancelTransfer'), pause: act('pauseTransfer'), resume: act('resumeTransfer') },
    enrichment: { cancel: act('cancelEnrichment') },
    importer: { cancel: act('cancelImport') },
  };
  return { p, calls };
}

describe('cancelling from the activity centre', () => {
  it.each([
    ['convert, the running batch', 'convert', true, ['cancelConversion']],
    ['sync, the running transfer', 'sync', true, ['cancelTransfer']],
    ['identify, the running batch', 'identify', true, ['cancelEnrichment']],
    ['parse, the running import', 'parse', true, ['cancelImport', 'cancel_job j', 'cancelled j Importación cancelada']],
    // Not the page's run: the job is ended through the registry and no run is stopped.
    ['convert left by an earlier start', 'convert', false, ['cancel_job j', 'cancelled j Cancelado']],
    ['sync left by an earlier start', 'sync', false, ['cancel_job j', 'cancelled j Cancelado']],
    ['identify left by an earlier start', 'identify', false, ['cancel_job j', 'cancelled j Cancelado']],
    ['parse left by an earlier start', 'parse', false, ['cancel_job j', 'cancelled j Importación cancelada']],
    ['another type', 'upload', false, ['cancel_job j']],
  ])('%s', async (_name, jobType, isCurrent, expected) => {
    const { p, calls } = parts(isCurrent ? 'j' : 'other');
    await cancelJobControl(p, job({ id: 'j', jobType }));
    expect(calls).toEqual(expected);
  });

  it('a cancellable job already "cancelling" can be asked again', async () => {
    const { p, calls } = parts('j');
    const record = job({ id: 'j', jobType: 'convert', state: 'cancelling' });
    await cancelJobControl(p, record);
    await cancelJobControl(p, record);
    expect(calls).toEqual(['cancelConversion', 'cancelConversion']);
  });

  it('a job that is not cancellable and not the current run is left alone', async () => {
    const { p, calls } = parts(null);
    await cancelJobControl(p, job({ id: 'j', jobType: 'sync', cancellable: false }));
    expect(calls).toEqual([]);
  });
});

describe('pausing and resuming', () => {
  it.each([
    ['convert', true, ['pauseConversion'], ['resumeConversion']],
    ['sync', true, ['pauseTransfer'], ['resumeTransfer']],
    ['convert', false, [], []],
    ['sync', false, [], []],
    ['identify', true, [], []],
    ['parse', true, [], []],
  ])('%s (current run: %s)', async (jobType, isCurrent, paused, resumed) => {
    const { p, calls } = parts(isCurrent ? 'j' : null);
    await pauseJobControl(p, job({ id: 'j', jobType, pausable: true }));
    expect(calls).toEqual(paused);
    calls.length = 0;
    await resumeJobControl(p, job({ id: 'j', jobType, pausable: true, state: 'paused' }));
    expect(calls).toEqual(resumed);
  });
});

describe('one run and its job', () => {
  // A registry that takes every step and answers nothing, but for the steps given.
  const quietRecords = (steps: Partial<JobRecords> = {}): JobRecords => ({
    startJob: async () => ({ id: 'j' }),
    updateJob: async () => {},
    completeJob: async () => {},
    failJob: async () => {},
    markCancelled: async () => {},
    ...steps,
  });

  // A registry whose every answer fails, and the calls it was given.
  function failingRecords() {
    const calls: string[] = [];
    const refuse = (name: string) => async (id: string) => {
      calls.push(`${name} ${id}`);
      throw new Error(`${name} refused`);
    };
    const records: JobRecords = {
      startJob: async () => ({ id: 'j' }),
      updateJob: refuse('update'),
      completeJob: refuse('complete'),
      failJob: refuse('fail'),
      markCancelled: refuse('cancelled'),
    };
    return { records, calls };
  }

  it.each([
    ['ignore', false, 0],
    ['warn', false, 3],
    ['throw', true, 0],
  ] as const)('with registry failures set to %s, a refused record rejects: %s (and %i warnings)', async (policy, rejects, warnings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { records, calls } = failingRecords();
    const run = new JobRun(records, undefined, policy);
    expect(await run.start({ jobType: 'convert' })).toBe('j');
    const outcomes = await Promise.allSettled([run.update({ currentCount: 1 }), run.complete('hecho'), run.markCancelled('no')]);
    expect(outcomes.map((o) => o.status)).toEqual(Array(3).fill(rejects ? 'rejected' : 'fulfilled'));
    // Marking the job failed never adds a failure of its own.
    await expect(run.fail(new Error('x'))).resolves.toBeUndefined();
    expect(calls).toEqual(['update j', 'complete j', 'cancelled j', 'fail j']);
    expect(warn).toHaveBeenCalledTimes(warnings + (policy === 'warn' ? 1 : 0));
    warn.mockRestore();
  });

  it('keeps no record without a job, and reports only the newest progress behind the one in flight', async () => {
    const updates: unknown[] = [];
    let answer!: () => void;
    const records = quietRecords({
      updateJob: (_, fields) => (updates.push(fields), updates.length === 1 ? new Promise<void>((r) => (answer = r)) : Promise.resolve()),
    });
    const without = new JobRun({ ...records, startJob: async () => null });
    await without.start({ jobType: 'parse' });
    without.report({ currentCount: 1 });
    await without.update({ currentCount: 2 });
    expect(updates).toEqual([]);

    const run = new JobRun(records);
    await run.start({ jobType: 'parse' });
    for (const currentCount of [1, 2, 3]) run.report({ currentCount });
    answer();
    await run.settled();
    expect(updates).toEqual([{ currentCount: 1 }, { currentCount: 3 }]);
  });

  it('cancelling fires the signal, lets a pause go and marks the job, which pausing needs', async () => {
    const calls: string[] = [];
    const records = quietRecords({
      cancelJob: async (id) => void calls.push(`cancel ${id}`),
      pauseJob: async (id) => void calls.push(`pause ${id}`),
    });
    const idle = new JobRun(records);
    await idle.pause();
    expect(idle.paused.value).toBe(false);

    const run = new JobRun(records);
    await run.start({ jobType: 'sync' });
    await run.pause();
    let resumed = false;
    const waiting = run.untilResumed().then(() => (resumed = true));
    await Promise.resolve();
    expect(resumed).toBe(false);
    await run.cancel();
    await waiting;
    expect(run.signal.aborted).toBe(true);
    expect(run.paused.value).toBe(false);
    expect(calls).toEqual(['pause j', 'cancel j']);
  });

  // The registry keeps the last write it gets: the user's cancel answered after the
  // work has ended (its encoder killed, its batch over) must not turn the job's end
  // back into "cancelling", whichever of the two is asked first.
  it.each([
    ['the end is on its way before the cancel', false],
    ['the cancel mark is in flight when the end comes', true],
  ])('a run cancelled as it ends keeps its end as the last record: %s', async (_name, cancelFirst) => {
    const calls: string[] = [];
    let answer!: () => void;
    const records = quietRecords({
      cancelJob: (id) => (calls.push(`cancel ${id}`), new Promise<void>((r) => (answer = () => (calls.push('cancel answered'), r())))),
      markCancelled: async (id, message) => void calls.push(`cancelled ${id} ${message}`),
    });
    const run = new JobRun(records);
    await run.start({ jobType: 'convert' });
    const cancelling = cancelFirst ? run.cancel() : null;
    const ending = run.markCancelled('Conversión cancelada.');
    const late = cancelFirst ? null : run.cancel();
    answer?.();
    await Promise.all([cancelling, ending, late]);
    expect(run.cancelled).toBe(true);
    expect(calls).toEqual(
      cancelFirst ? ['cancel j', 'cancel answered', 'cancelled j Conversión cancelada.'] : ['cancelled j Conversión cancelada.'],
    );
  });

  // A pause asked while the cancel is on its way (the job still shows "running"),
  // or the module's own flag turned on after the run was stopped: the run is over,
  // so a wait for a resume must not hold it.
  it.each([
    ['a cancel crossed by a pause', async (run: JobRun) => {
      const cancelling = run.cancel();
      await run.pause();
      await cancelling;
    }],
    ['a stop, then the pause flag on', async (run: JobRun) => {
      run.stop();
      run.paused.value = true;
    }],
  ])('a paused run ended by %s lets every wait for a resume go', async (_name, end) => {
    vi.useFakeTimers();
    try {
      const run = new JobRun(quietRecords({ cancelJob: async () => {}, pauseJob: async () => {} }));
      await run.start({ jobType: 'sync' });
      await run.pause();
      const before = run.untilResumed().then(() => 'let go');
      await end(run);
      expect(run.paused.value).toBe(true);
      const after = run.untilResumed().then(() => 'let go');
      await vi.advanceTimersByTimeAsync(PAUSE_POLL_MS * 3);
      const still = Promise.resolve('still waiting');
      expect(await Promise.race([before, still])).toBe('let go');
      expect(await Promise.race([after, still])).toBe('let go');
    } finally {
      vi.useRealTimers();
    }
  });
});
