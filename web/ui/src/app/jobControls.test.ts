import { describe, expect, it } from 'vitest';
import { job } from '../testing/fixtures';
import type { JobRecord } from '../types/records';
import { cancelJobControl, pauseJobControl, resumeJobControl, type JobControlParts } from './jobControls';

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
