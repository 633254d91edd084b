// The page's copy of the native job registry. Every long operation is mirrored
// as a job; the registry stores them and announces each change, and this store
// keeps one record per job, latest change first.

import { defineStore } from 'pinia';
import { computed, reactive, ref } from 'vue';
import { invoke, isDesktopShell, listen, unlisten } from '../shell';
import type { EnqueueJobRequest, JobFields, JobRecord } from '../types/records';
import { errorText } from '../utils/errorText';

export const JOB_CHANGED_EVENT = 'job://changed';
/** Sent by the host when its event connection is back after a break (events may be lost). */
export const EVENTS_RESUMED_EVENT = 'svt://events-resumed';

const ACTIVE_STATES = new Set(['queued', 'running', 'paused', 'cancelling']);

/** The message of a job that an earlier start left unfinished, ended at this start. */
export const LEFT_OVER_MESSAGE = 'Interrumpido al cerrar la aplicación';
// What a job that no run carries any more waits in: put back to the queue by the
// registry's start-up, or paused when the program closed.
const LEFT_OVER_STATES = new Set(['queued', 'paused']);

/** The label the activity centre shows for each job type the page creates. */
export const JOB_LABELS: Readonly<Record<string, string>> = {
  scan: 'Importando',
  parse: 'Analizando',
  identify: 'Identificando',
  convert: 'Convirtiendo',
  sync: 'Sincronizando',
  export: 'Exportando',
  cleanup: 'Limpiando',
};

const newestFirst = (a: JobRecord, b: JobRecord) => b.updatedAt - a.updatedAt;

export function isActiveJob(job: JobRecord): boolean {
  return ACTIVE_STATES.has(job.state);
}

/**
 * Puts the record at the front, drops any other record with its id, then sorts by
 * `updatedAt`, latest first. The sort is stable, so among equal times the record
 * just received stays first (registry times are whole seconds).
 */
export function mergeJob(list: readonly JobRecord[], record: JobRecord): JobRecord[] {
  const merged = [record, ...list.filter((job) => job.id !== record.id)];
  return merged.sort(newestFirst);
}

export const useJobsStore = defineStore('jobs', () => {
  const jobs = ref<JobRecord[]>([]);
  const initialized = ref(false);
  let subscription: number | null = null;
  let resumedSubscription: number | null = null;
  // Jobs this page created: only these can be a run the page is carrying out.
  const ownIds = new Set<string>();

  const activeJobs = computed(() => jobs.value.filter(isActiveJob));
  // The left-over jobs this start ended: they stay in view, with the progress they had
  // made, so that the user knows the import or the other work is to be done again.
  const interruptedIds = reactive(new Set<string>());
  const interruptedJobs = computed(() =>
    jobs.value.filter((job) => interruptedIds.has(job.id) && job.state === 'cancelled' && job.message === LEFT_OVER_MESSAGE),
  );

  function merge(record: JobRecord): JobRecord {
    jobs.value = mergeJob(jobs.value, record);
    return record;
  }

  /**
   * Lists the registry and follows its changes. The subscription comes first and
   * holds back what it hears until the list is in, so a change made between the
   * list and the subscription is not lost.
   */
  async function initialize(): Promise<void> {
    if (initialized.value || !isDesktopShell()) return;
    let held: JobRecord[] | null = [];
    const id = await listen<JobRecord>(JOB_CHANGED_EVENT, (record) => {
      if (held) held.push(record);
      else merge(record);
    });
    let listed: JobRecord[];
    try {
      listed = await invoke('list_jobs');
    } catch (failure) {
      unlisten(id);
      throw failure;
    }
    subscription = id;
    jobs.value = [...listed].sort(newestFirst);
    const pending = held;
    held = null;
    for (const record of pending) merge(record);
    initialized.value = true;
    try {
      resumedSubscription = await listen<null>(EVENTS_RESUMED_EVENT, () => void relist());
    } catch {
      // Without it the list still follows every change that arrives.
    }
  }

  /**
   * After a break in the event connection the changes sent meanwhile are lost: the
   * registry is listed again. Records changed while the list is under way keep the
   * newer of the two.
   */
  async function relist(): Promise<void> {
    let listed: JobRecord[];
    try {
      listed = await invoke('list_jobs');
    } catch {
      return;
    }
    const known = new Map(jobs.value.map((job) => [job.id, job]));
    const fresh = listed.map((job) => {
      const mine = known.get(job.id);
      return mine && mine.updatedAt > job.updatedAt ? mine : job;
    });
    const listedIds = new Set(listed.map((job) => job.id));
    // Jobs the list leaves out (past its limit) stay as the page knew them.
    const kept = jobs.value.filter((job) => !listedIds.has(job.id));
    jobs.value = [...fresh, ...kept].sort(newestFirst);
  }

  /** Creates a job and sets it running; outside the desktop shell no job is made. */
  async function startJob(request: EnqueueJobRequest): Promise<JobRecord | null> {
    if (!isDesktopShell()) return null;
    const queued = merge(await invoke('enqueue_job', { request }));
    ownIds.add(queued.id);
    return updateJob(queued.id, { state: 'running' });
  }

  async function updateJob(id: string, fields: JobFields): Promise<JobRecord> {
    return merge(await invoke('update_job', { request: { id, ...fields } }));
  }

  function completeJob(id: string, message = 'Completado'): Promise<JobRecord> {
    return updateJob(id, { state: 'done', message });
  }

  function failJob(id: string, failure: unknown): Promise<JobRecord> {
    const text = errorText(failure);
    return updateJob(id, { state: 'failed', message: text, error: text });
  }

  function markCancelled(id: string, message = 'Cancelado'): Promise<JobRecord> {
    return updateJob(id, { state: 'cancelled', message });
  }

  async function cancelJob(id: string): Promise<JobRecord> {
    return merge(await invoke('cancel_job', { id }));
  }

  async function pauseJob(id: string): Promise<JobRecord> {
    return merge(await invoke('pause_job', { id }));
  }

  async function resumeJob(id: string): Promise<JobRecord> {
    return merge(await invoke('resume_job', { id }));
  }

  /** Whether this page made the job and it is still active (not one left by an earlier start). */
  function isOwnActiveJob(job: JobRecord): boolean {
    return ownIds.has(job.id) && isActiveJob(job);
  }

  /**
   * Ends as cancelled every waiting job this page did not make: its run went with
   * the program that carried it, and nothing here resumes it, so it would wait in
   * the activity centre for ever. The activity centre shows it as interrupted
   * instead. A job that cannot be ended is left as it is.
   */
  async function endLeftOverJobs(): Promise<void> {
    const left = jobs.value.filter((job) => LEFT_OVER_STATES.has(job.state) && !ownIds.has(job.id));
    await Promise.all(
      left.map((job) =>
        markCancelled(job.id, LEFT_OVER_MESSAGE).then(
          () => void interruptedIds.add(job.id),
          (failure) => console.warn('Left-over job not ended:', failure),
        ),
      ),
    );
  }

  function dispose(): void {
    if (subscription !== null) unlisten(subscription);
    if (resumedSubscription !== null) unlisten(resumedSubscription);
    subscription = null;
    resumedSubscription = null;
  }

  return {
    jobs,
    initialized,
    activeJobs,
    interruptedJobs,
    initialize,
    startJob,
    updateJob,
    completeJob,
    failJob,
    markCancelled,
    cancelJob,
    pauseJob,
    resumeJob,
    isOwnActiveJob,
    endLeftOverJobs,
    dispose,
  };
});
