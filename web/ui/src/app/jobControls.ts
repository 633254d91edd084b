// The page's long operations and their jobs: `JobRun` carries one run (its
// pause, its cancel as an abort signal, its progress and its record in the job
// registry) for conversion, transfer, import and identification alike; and the
// activity centre's cancel, pause and resume, routed by the job's type to the
// module that runs the work. A module acts only on the run it is carrying out:
// a job left by an earlier start of the program (or any job that is not that
// run) is ended through the registry instead, and pausing or resuming it does
// nothing.
import { ref, type Ref } from 'vue';
import type { EnqueueJobRequest, JobFields, JobRecord } from '../types/records';
import { sleep } from '../utils/idle';

export const IMPORT_CANCELLED = 'Importación cancelada';

// ---- one run -------------------------------------------------------------------------

/** How often a paused run looks again whether it may go on. */
export const PAUSE_POLL_MS = 150;

/** The part of the job registry's mirror that keeps a run's record. */
export interface JobRecords {
  startJob(request: EnqueueJobRequest): Promise<{ id: string } | null | undefined>;
  updateJob(id: string, fields: JobFields): Promise<unknown>;
  completeJob(id: string, message?: string): Promise<unknown>;
  failJob(id: string, failure: unknown): Promise<unknown>;
  markCancelled(id: string, message?: string): Promise<unknown>;
  cancelJob?(id: string): Promise<unknown>;
  pauseJob?(id: string): Promise<unknown>;
  resumeJob?(id: string): Promise<unknown>;
}

/**
 * What a registry failure does to the run. A job is a mirror of the work: with
 * "ignore" or "warn" (written to the console) the work goes on without its
 * record; with "throw" a failed update, completion or cancel mark is the run's
 * own failure. Marking the job failed never stops a run; creating it stops one
 * only when the run's start says the job is required.
 */
export type RecordFailures = 'ignore' | 'warn' | 'throw';

export class JobRun {
  /** The run's job, or none when it could not be made (or is not made yet). */
  id: string | null = null;
  private readonly ending = new AbortController();
  private waiting: JobFields | null = null;
  private sending: Promise<void> | null = null;
  // The registry keeps whichever write lands last: a "cancelling" mark asked once the
  // run's end is on its way would outlive it, and an end sent while that mark is in
  // flight waits for it.
  private ended = false;
  private marking: Promise<unknown> | null = null;

  constructor(
    private readonly jobs: JobRecords,
    /** Whether the run is paused; a module that shows it passes its own flag. */
    readonly paused: Ref<boolean> = ref(false),
    private readonly failures: RecordFailures = 'ignore',
  ) {}

  /**
   * Creates the run's job and sets it running; answers its id, or none. With
   * `required`, a job that cannot be made is the run's failure: the error reaches
   * the caller, before any work (none is made outside the desktop shell all the same).
   */
  async start(request: EnqueueJobRequest, { required = false } = {}): Promise<string | null> {
    try {
      this.id = (await this.jobs.startJob(request))?.id ?? null;
    } catch (failure) {
      this.id = null;
      if (required) throw failure;
      if (this.failures === 'warn') console.warn('Job not created:', failure);
    }
    return this.id;
  }

  /** Fires when the run is cancelled; the work's requests follow it. */
  get signal(): AbortSignal {
    return this.ending.signal;
  }

  get cancelled(): boolean {
    return this.ending.signal.aborted;
  }

  /** Ends the work: the signal fires and a pause lets go. The job is left as it is. */
  stop(): void {
    this.ending.abort();
    this.paused.value = false;
  }

  /** Ends the work and has the registry mark the job as being cancelled. */
  async cancel(): Promise<void> {
    this.stop();
    if (this.id === null || this.ended) return;
    this.marking = this.jobs.cancelJob?.(this.id) ?? null;
    await this.marking;
  }

  async pause(): Promise<void> {
    if (this.id === null) return;
    this.paused.value = true;
    await this.jobs.pauseJob?.(this.id);
  }

  async resume(): Promise<void> {
    if (this.id === null) return;
    this.paused.value = false;
    await this.jobs.resumeJob?.(this.id);
  }

  /** Waits while the run is paused and not cancelled. */
  async untilResumed(): Promise<void> {
    while (this.paused.value && !this.cancelled) await sleep(PAUSE_POLL_MS);
  }

  update(fields: JobFields): Promise<void> {
    return this.record((id) => this.jobs.updateJob(id, fields));
  }

  complete(message: string): Promise<void> {
    return this.end((id) => this.jobs.completeJob(id, message));
  }

  markCancelled(message: string): Promise<void> {
    return this.end((id) => this.jobs.markCancelled(id, message));
  }

  fail(failure: unknown): Promise<void> {
    return this.end((id) => this.jobs.failJob(id, failure), this.failures === 'throw' ? 'ignore' : this.failures);
  }

  private async end(step: (id: string) => Promise<unknown>, failures = this.failures): Promise<void> {
    this.ended = true;
    // Its own failure reaches the cancel's caller; here it only must have landed.
    await this.marking?.catch(() => {});
    return this.record(step, failures);
  }

  /**
   * Progress that comes faster than the registry answers: one update is in flight
   * at a time and only the newest waiting values follow it, so an older count
   * never lands after a newer one or after the job's end (wait for `settled`).
   */
  report(fields: JobFields): void {
    if (this.id === null) return;
    this.waiting = fields;
    this.sending ??= this.drain();
  }

  settled(): Promise<void> {
    return this.sending ?? Promise.resolve();
  }

  private async drain(): Promise<void> {
    try {
      while (this.waiting) {
        const fields = this.waiting;
        this.waiting = null;
        await this.update(fields);
      }
    } finally {
      this.sending = null;
    }
  }

  private async record(step: (id: string) => Promise<unknown>, failures = this.failures): Promise<void> {
    if (this.id === null) return;
    if (failures === 'throw') {
      await step(this.id);
      return;
    }
    try {
      await step(this.id);
    } catch (failure) {
      if (failures === 'warn') console.warn('Job not updated:', failure);
    }
  }
}

// ---- the activity centre's controls ---------------------------------------------------

interface Run {
  cancel(): Promise<void>;
  pause?(): Promise<void>;
  resume?(): Promise<void>;
}

export interface JobControlParts {
  jobs: {
    cancelJob(id: string): Promise<unknown>;
    markCancelled(id: string, message?: string): Promise<unknown>;
  };
  /** Whether the job is the run this page is carrying out now. */
  isCurrentRun(job: JobRecord): boolean;
  conversion: Required<Run>;
  transfer: Required<Run>;
  enrichment: Run;
  importer: Run;
}

function moduleOf(parts: JobControlParts, jobType: string): Run | null {
  switch (jobType) {
    case 'convert':
      return parts.conversion;
    case 'sync':
      return parts.transfer;
    case 'identify':
      return parts.enrichment;
    default:
      return null;
  }
}

export async function cancelJobControl(parts: JobControlParts, job: JobRecord): Promise<void> {
  if (job.jobType === 'parse') {
    if (parts.isCurrentRun(job)) await parts.importer.cancel();
    await parts.jobs.cancelJob(job.id);
    await parts.jobs.markCancelled(job.id, IMPORT_CANCELLED);
    return;
  }
  const run = moduleOf(parts, job.jobType);
  if (!run) {
    await parts.jobs.cancelJob(job.id);
    return;
  }
  if (parts.isCurrentRun(job)) {
    await run.cancel();
    return;
  }
  if (!job.cancellable) return;
  await parts.jobs.cancelJob(job.id);
  await parts.jobs.markCancelled(job.id);
}

export async function pauseJobControl(parts: JobControlParts, job: JobRecord): Promise<void> {
  const run = moduleOf(parts, job.jobType);
  if (run?.pause && parts.isCurrentRun(job)) await run.pause();
}

export async function resumeJobControl(parts: JobControlParts, job: JobRecord): Promise<void> {
  const run = moduleOf(parts, job.jobType);
  if (run?.resume && parts.isCurrentRun(job)) await run.resume();
}
