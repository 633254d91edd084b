// The registered source folders and the two-way mapping between the library
// list and the native catalog, which is the durable copy of the library.
import { defineStore } from 'pinia';
import { ref, shallowRef, watch, type WatchStopHandle } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import type { CatalogTrackRecord, LibraryTrack, SourceRootRecord } from '../types/library';
import { coalescedWrite } from '../utils/coalescedWrite';
import { folderNameOf, parentFolder, sourceRootMatcher } from '../utils/paths';
import { useTracksStore } from './tracks';

const CATALOG_WRITE_DELAY_MS = 500;

function hasTitleAndArtist(track: LibraryTrack): boolean {
  return track.title !== '' && track.artist !== '' && track.title != null && track.artist != null;
}

// A playing time worth keeping: a positive number of seconds, else none.
function knownDuration(seconds: number | null | undefined): number | null {
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

/** The catalog record of a library track, keys in the record's field order. */
export function toCatalogRecord(
  track: LibraryTrack,
  rootOf: (path: string) => string | null,
): CatalogTrackRecord {
  const complete = hasTitleAndArtist(track);
  const record: CatalogTrackRecord = {
    trackUuid: track.id,
    contentId: track.sha256 ? track.sha256 : null,
    title: track.title,
    artist: track.artist,
  } as CatalogTrackRecord;
  if (track.album != null) record.album = track.album;
  if (track.year != null) record.year = track.year;
  record.genres = track.genres ?? (track.genre ? [track.genre] : []);
  record.durationSeconds = knownDuration(track.duration);
  record.fingerprint = null;
  record.metadataState = complete ? 'local_ok' : 'needs_identification';
  record.metadataConfidence = complete ? 1 : 0;
  record.sourcePath = track.sourcePath;
  record.fileName = track.fileName;
  record.extension = track.extension;
  record.fileSizeBytes = track.fileSizeBytes;
  record.sourceRootPath = rootOf(track.sourcePath);
  for (const key of ['mbRecordingId', 'mbArtistId', 'mbReleaseGroupId', 'country', 'label', 'artistBio'] as const) {
    if (track[key] != null) record[key] = track[key];
  }
  return record;
}

/** The library track of a catalog record read at start-up. */
export function fromCatalogRecord(record: CatalogTrackRecord): LibraryTrack {
  const folderPath = parentFolder(record.sourcePath);
  const genres = record.genres ?? [];
  const duration = knownDuration(record.durationSeconds);
  const track: LibraryTrack = {
    id: record.trackUuid,
    title: record.title,
    artist: record.artist,
    album: record.album ?? null,
    year: record.year ?? null,
    genres,
    genre: genres[0] ?? null,
    sourcePath: record.sourcePath,
    fileName: record.fileName,
    extension: record.extension,
    fileSizeBytes: record.fileSizeBytes,
    sha256: record.contentId ?? '',
    folderPath,
    folderName: folderNameOf(folderPath),
    mbRecordingId: record.mbRecordingId ?? null,
    mbArtistId: record.mbArtistId ?? null,
    mbReleaseGroupId: record.mbReleaseGroupId ?? null,
    country: record.country ?? null,
    label: record.label ?? null,
    artistBio: record.artistBio ?? null,
  };
  // Set after the others, where a spread of a second object would put it, without
  // making that object for each of a large library's tracks.
  if (duration !== null) track.duration = duration;
  return track;
}

export const useLibraryStore = defineStore('library', () => {
  const tracksStore = useTracksStore();
  const sourceRoots = shallowRef<SourceRootRecord[]>([]);
  const initialized = ref(false);
  /** The failure of the last catalog write, kept and not shown. */
  const lastWriteError = shallowRef<unknown>(null);

  let stopWatching: WatchStopHandle | undefined;
  let starting: Promise<void> | null = null;

  async function registerSourceRoot(path: string): Promise<void> {
    if (!isDesktopShell() || path === '') return;
    const record = await invoke('catalog_upsert_source_root', { path });
    const at = sourceRoots.value.findIndex((r) => r.id === record.id);
    sourceRoots.value = at < 0
      ? sourceRoots.value.concat(record)
      : sourceRoots.value.map((r, i) => (i === at ? record : r));
  }

  async function writeTracks(): Promise<void> {
    const rootOf = sourceRootMatcher(sourceRoots.value.map((r) => r.path));
    const records = tracksStore.tracks.map((t) => toCatalogRecord(t, rootOf));
    try {
      await invoke('catalog_upsert_tracks', { tracks: records });
      lastWriteError.value = null;
    } catch (failure) {
      lastWriteError.value = failure;
    }
  }

  // The whole list, one write at a time, the newest list last.
  const catalogWrite = coalescedWrite(writeTracks, CATALOG_WRITE_DELAY_MS, () => initialized.value && isDesktopShell());
  const persistNow = (): Promise<void> => catalogWrite.now();

  function startWatching(): void {
    stopWatching?.();
    stopWatching = watch(
      () => tracksStore.tracks,
      () => catalogWrite.later(),
    );
  }

  async function run(folders: readonly string[]): Promise<void> {
    for (const folder of folders) await registerSourceRoot(folder);
    // Two reads that do not depend on each other: the long track list is asked for
    // right after the roots instead of after their answer, and the answers are still
    // taken in that order (a failure of the roots comes first).
    const roots = invoke('catalog_list_source_roots');
    const listing = invoke('catalog_list_tracks');
    listing.catch(() => {});
    sourceRoots.value = await roots;
    const catalog = await listing;
    initialized.value = true;
    if (catalog.length > 0) {
      tracksStore.replaceTracks(catalog.map(fromCatalogRecord));
    } else if (tracksStore.tracks.length > 0) {
      await persistNow();
    }
    startWatching();
  }

  function initialize(folders: readonly string[] = []): Promise<void> {
    if (initialized.value || !isDesktopShell()) return Promise.resolve();
    starting ??= run(folders).finally(() => {
      starting = null;
    });
    return starting;
  }

  function dispose(): void {
    stopWatching?.();
    stopWatching = undefined;
    catalogWrite.cancelLater();
  }

  return { sourceRoots, initialized, lastWriteError, registerSourceRoot, initialize, persistNow, dispose };
});
