// The four ways into the library: the folder dialog, the files dialog, a drop
// on the window and the rescan of the remembered folders, with the import
// dialog's requests. The root view creates this once and routes the header's,
// the drop's and the dialog's requests here.
import { ref } from 'vue';
import { IMPORT_CANCELLED, JobRun, type JobRecords } from '../app/jobControls';
import { messageCatalog } from '../i18n';
import { invoke, isDesktopShell, openAudioFilesDialog, openFolderDialog } from '../shell';
import { useImportStore } from '../stores/import';
import { useLibraryStore } from '../stores/library';
import { useMetadataCacheStore } from '../stores/metadataCache';
import { useTracksStore } from '../stores/tracks';
import type {
  FolderScanResult,
  FolderSummary,
  ImportedTrack,
  LibraryTrack,
  TrackWithMetadata,
} from '../types/library';
import { errorText } from '../utils/errorText';
import { parentFolder } from '../utils/paths';

export interface LibraryImportOptions {
  jobs: JobRecords;
  /** Writes the one-line activity text. */
  setActivity: (text: string) => void;
}

const t = (key: string, values?: Record<string, unknown>) =>
  messageCatalog.i18n.global.t(key, values ?? {}) as string;

function nameAfterLastSeparator(folder: string): string {
  return folder.slice(Math.max(folder.lastIndexOf('/'), folder.lastIndexOf('\\')) + 1);
}

/** A library track of a plain import's answer. */
export function trackFromImported(track: ImportedTrack, unknownFolder: string): LibraryTrack {
  const folderPath = parentFolder(track.sourcePath);
  return { ...track, folderPath, folderName: nameAfterLastSeparator(folderPath) || unknownFolder };
}

/** A library track of a batch import's answer, its folder taken from the scan. */
export function trackFromBatch(
  track: TrackWithMetadata,
  folders: ReadonlyMap<string, FolderSummary>,
  unknownFolder: string,
): LibraryTrack {
  const parent = parentFolder(track.path);
  const scanned = folders.get(parent);
  return {
    id: track.id,
    title: track.title,
    artist: track.artist,
    album: track.album ?? null,
    sourcePath: track.path,
    fileName: track.fileName,
    extension: track.extension,
    fileSizeBytes: track.fileSizeBytes,
    sha256: track.sha256,
    folderPath: scanned ? scanned.path : parent,
    folderName: scanned ? scanned.folderName : nameAfterLastSeparator(parent) || unknownFolder,
    duration: track.duration,
  };
}

/** The name a dropped folder is announced with. */
export function droppedFolderName(path: string): string {
  const slash = path.lastIndexOf('/');
  const afterSlash = slash < 0 ? path : path.slice(slash + 1);
  if (afterSlash !== '') return afterSlash;
  const backslash = path.lastIndexOf('\\');
  return backslash < 0 ? path : path.slice(backslash + 1);
}

export function useLibraryImport(options: LibraryImportOptions) {
  const tracks = useTracksStore();
  const library = useLibraryStore();
  const importer = useImportStore();
  const isImportOpen = ref(false);
  const rescanning = ref(false);
  const { jobs, setActivity } = options;

  // A job is a mirror of the work, never its condition: one that cannot be
  // made or updated leaves the import running without it (and says so in the console).
  const newRun = () => new JobRun(jobs, undefined, 'warn');

  // The batch's fingerprints go into the page's map (and from there to its native
  // copy), so identifying these tracks needs no second fpcalc run.
  function keepFingerprints(answer: readonly TrackWithMetadata[]): void {
    const caches = useMetadataCacheStore();
    for (const track of answer) {
      if (!track.chromaprint) continue;
      caches.fingerprintCache[track.id] = track.chromaprint;
      if (track.fingerprintDuration) caches.fingerprintDurations.set(track.id, track.fingerprintDuration);
    }
  }

  function addFolderTabsFor(added: readonly LibraryTrack[]): void {
    const seen = new Set<string>();
    for (const track of added) {
      const folder = track.folderPath;
      if (!folder || seen.has(folder)) continue;
      seen.add(folder);
      tracks.addFolderTab({ id: folder, path: folder, name: track.folderName || t('app.unknownFolder'), trackCount: 0 });
      tracks.updateFolderTabCount(folder);
    }
  }

  async function selectAudioFolder(): Promise<void> {
    if (!isDesktopShell()) {
      setActivity(t('app.previewWeb'));
      return;
    }
    const folder = await openFolderDialog();
    if (!folder) return;
    const run = newRun();
    try {
      await run.start({ jobType: 'scan', message: 'Escaneando carpeta…', cancellable: false });
      await library.registerSourceRoot(folder);
      isImportOpen.value = true;
      const result = await importer.scanFolder(folder);
      await run.update({ currentCount: result.totalTracks, totalCount: result.totalTracks });
      await run.complete('Escaneo completado');
    } catch (failure) {
      await run.fail(failure);
      isImportOpen.value = false;
      setActivity(errorText(failure));
    }
  }

  async function handleDrop(paths: readonly string[]): Promise<void> {
    if (!isDesktopShell() || paths.length === 0 || !paths[0]) return;
    let candidate: { path: string; result: FolderScanResult } | null = null;
    for (const path of paths) {
      if (!path) continue;
      try {
        const result = await invoke('scan_audio_folder_with_summary', { folderPath: path });
        if (result.files.length > 0) {
          candidate = { path, result };
          break;
        }
      } catch {
        // A dropped file is not a folder; it is passed over.
      }
    }
    if (!candidate) {
      setActivity(t('app.noAudioFoldersFound'));
      return;
    }
    try {
      await library.registerSourceRoot(candidate.path);
    } catch {
      return;
    }
    importer.takeScanResult(candidate.result, candidate.path);
    isImportOpen.value = true;
    setActivity(
      t('app.filesFoundInFolder', {
        count: candidate.result.files.length,
        folder: droppedFolderName(candidate.path),
      }),
    );
  }

  async function startImport(): Promise<void> {
    const scan = importer.folderScanResult;
    if (!isDesktopShell() || !scan) return;
    const files = scan.files;
    // The batch takes the files in the scan's order, so after `current` files the
    // bytes read are about those of the first `current` files.
    const bytesBefore = [0];
    for (const f of files) bytesBefore.push(bytesBefore.at(-1)! + f.fileSizeBytes);
    const bytesTotal = bytesBefore[files.length];
    const run = newRun();
    await run.start({
      jobType: 'parse',
      totalCount: files.length,
      bytesTotal,
      message: 'Analizando metadata y huellas…',
      cancellable: true,
    });
    try {
      const answer = await importer.enrichWithMetadata(
        files.map((f) => f.path),
        ({ current }) => {
          const done = Math.min(Math.max(current, 0), files.length);
          run.report({ currentCount: done, bytesDone: bytesBefore[done] });
        },
      );
      // Read before the wait for the progress record: the dialog's close, offered as soon
      // as the batch is done, forgets the phase, and must not count as a cancel.
      const finished = importer.metadataPhase === 'done';
      await run.settled();
      if (!finished) {
        await run.markCancelled(IMPORT_CANCELLED);
        return;
      }
      const folders = new Map(scan.folders.map((f) => [f.path, f]));
      const unknown = t('app.unknownFolder');
      const added = tracks.addTracks(answer.map((track) => trackFromBatch(track, folders, unknown)));
      keepFingerprints(answer);
      for (const folder of scan.folders) {
        tracks.addFolderTab({ id: folder.path, path: folder.path, name: folder.folderName, trackCount: 0 });
        tracks.updateFolderTabCount(folder.path);
      }
      if (tracks.tracks.length > 0 && !tracks.selectedTrackId) tracks.selectTrack(tracks.tracks[0].id);
      setActivity(added === 1 ? t('app.importedOne') : t('app.importedMany', { count: added }));
      // Every file was read (a failed one too), so all of the bytes are done.
      await run.update({ currentCount: answer.length, bytesDone: bytesTotal });
      await run.complete(`${added} canciones importadas`);
    } catch (failure) {
      await run.settled();
      await run.fail(failure);
      setActivity(errorText(failure));
    }
  }

  async function selectAudioFiles(): Promise<void> {
    if (!isDesktopShell()) {
      setActivity(t('app.previewWeb'));
      return;
    }
    const paths = await openAudioFilesDialog();
    if (!paths) return;
    const run = newRun();
    try {
      const folders = [...new Set(paths.map(parentFolder).filter((f) => f !== ''))];
      for (const folder of folders) await library.registerSourceRoot(folder);
      await run.start({
        jobType: 'parse',
        totalCount: paths.length,
        message: 'Importando archivos…',
        cancellable: false,
      });
      const answer = await invoke('import_audio_files', { paths });
      const known = tracks.trackIdSet;
      const unknown = t('app.unknownFolder');
      const fresh = answer.filter((track) => !known.has(track.id)).map((track) => trackFromImported(track, unknown));
      const before = tracks.tracks.length;
      const added = tracks.addTracks(fresh);
      addFolderTabsFor(tracks.tracks.slice(before));
      const text = added === 1 ? t('app.importedReadyOne') : t('app.importedReadyMany', { count: added });
      setActivity(text);
      await run.update({ currentCount: paths.length });
      await run.complete(text);
    } catch (failure) {
      await run.fail(failure);
      setActivity(errorText(failure));
    }
  }

  async function rescanFolders(): Promise<void> {
    const folders = importer.importedFolders.slice();
    if (!isDesktopShell() || folders.length === 0 || rescanning.value) return;
    rescanning.value = true;
    setActivity(t(folders.length === 1 ? 'app.rescanningOne' : 'app.rescanningMany', { count: folders.length }));
    const run = newRun();
    try {
      await run.start({
        jobType: 'scan',
        totalCount: folders.length,
        message: 'Reescaneando carpetas…',
        cancellable: false,
      });
      const known = new Set(tracks.trackIdSet);
      const unknown = t('app.unknownFolder');
      let found = 0;
      for (let i = 0; i < folders.length; i += 1) {
        const answer = await invoke('import_audio_folder', { folderPath: folders[i] });
        const fresh: LibraryTrack[] = [];
        for (const track of answer) {
          if (known.has(track.id)) continue;
          known.add(track.id);
          fresh.push(trackFromImported(track, unknown));
        }
        const before = tracks.tracks.length;
        found += tracks.addTracks(fresh);
        addFolderTabsFor(tracks.tracks.slice(before));
        await run.update({ currentCount: i + 1, currentItem: folders[i] });
      }
      setActivity(found > 0 ? t('app.newSongsFound', { count: found }) : t('app.noNewSongs'));
      await run.complete(`${found} canciones nuevas`);
    } catch (failure) {
      await run.fail(failure);
      setActivity(errorText(failure));
    } finally {
      rescanning.value = false;
    }
  }

  /** The dialog's "cancel": it closes and the running batch is abandoned. */
  async function cancelImportDialog(): Promise<void> {
    isImportOpen.value = false;
    await importer.cancelImport();
  }

  /** The dialog's "close": not while the batch runs; otherwise the scan is forgotten. */
  function closeImportDialog(): void {
    if (importer.metadataPhase === 'processing') return;
    isImportOpen.value = false;
    importer.resetImportState();
  }

  return {
    isImportOpen,
    rescanning,
    selectAudioFolder,
    selectAudioFiles,
    handleDrop,
    rescanFolders,
    startImport,
    cancelImportDialog,
    closeImportDialog,
  };
}
