// How the activity centre reads a job's progress and writes sizes.
import type { JobRecord } from '../types/records';

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** Bytes when the job counts bytes, else items. */
export function jobProgress(job: JobRecord): { current: number; total: number } {
  return job.bytesTotal > 0
    ? { current: job.bytesDone, total: job.bytesTotal }
    : { current: job.currentCount, total: job.totalCount };
}

/** Whole kilobytes below a megabyte, then megabytes and gigabytes with one decimal. */
export function jobSizeText(bytes: number): string {
  if (bytes < MIB) return `${Math.round(bytes / KIB)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

export function jobProgressText(job: JobRecord): string {
  if (job.bytesTotal > 0) return `${jobSizeText(job.bytesDone)} / ${jobSizeText(job.bytesTotal)}`;
  if (job.totalCount > 0) return `${job.currentCount} / ${job.totalCount}`;
  return job.message || job.state;
}
