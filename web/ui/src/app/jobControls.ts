// The activity centre's cancel, pause and resume, routed by the job's type to
// the module that runs the work. A module acts only on the run it is carrying
// out: a job left by an earlier start of the program (or any job that is not
// that run) is ended through the registry instead, and pausing or resuming it
// does nothing.
import type { JobRecord } from '../types/records';

export const IMPORT_CANCELLED = 'Importación cancelada';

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
