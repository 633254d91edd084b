// Records for unit tests.
import type { LibraryTrack } from '../types/library';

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
