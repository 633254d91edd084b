// Records for unit tests.
import type { LibraryTrack } from '../types/library';
import type { JobRecord } from '../types/records';

export function track(id: string, fields: Partial<LibraryTrack> = {}): LibraryTrack {
  const folderPath = fields.folderPath ?? '/m/a';
  return {
    id,
    title: `Title ${id}`,
    artist: 'Artist',
    album: 'Album',
    sourcePath: `${folderPath}/${id}.mp3`,
    fileName: `${id}.mp3`,
    extension: 'mp3',
    fileSizeBytes: 1000,
    sha256: `${id}sha`,
    folderPath,
    folderName: folderPath.split('/').pop() ?? '',
    ...fields,
  };
}

export function job(fields: Partial<JobRecord> = {}): JobRecord {
  return {
    id: 'job_1',
    jobType: 'convert',
    state: 'running',
    currentCount: 0,
    totalCount: 0,
    bytesDone: 0,
    bytesTotal: 0,
    message: '',
    cancellable: true,
    pausable: false,
    updatedAt: 100,
    ...fields,
  };
}
