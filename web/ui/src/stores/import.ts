// The scan of a chosen or dropped folder, the batch import's progress and
// answer, and the folders remembered for rescans.
import { defineStore } from 'pinia';
import { ref, shallowRef, watch } from 'vue';
import { invoke, isDesktopShell, listen, unlisten } from '../shell';
import type { FolderScanResult, ImportProgress, TrackWithMetadata } from '../types/library';
import { readStoredList, writeStored } from '../utils/storage';

export const IMPORTED_FOLDERS_KEY = 'svt_imported_folders';
export const NO_AUDIO_FILES = 'Sin archivos de audio en la carpeta.';

export type ScanPhase = 'idle' | 'scanning' | 'done';
export type MetadataPhase = 'idle' | 'processing' | 'done';

export const useImportStore = defineStore('import', () => {
  const scanPhase = ref<ScanPhase>('idle');
  const metadataPhase = ref<MetadataPhase>('idle');
  const folderScanResult = shallowRef<FolderScanResult | null>(null);
  const tracksWithMetadata = shallowRef<TrackWithMetadata[]>([]);
  const metadataProgress = ref({ current: 0, total: 0 });
  const importedFolders = ref<string[]>(readStoredList<string>(IMPORTED_FOLDERS_KEY));
  let generation = 0;

  watch(importedFolders, (folders) => writeStored(IMPORTED_FOLDERS_KEY, folders), { deep: true, flush: 'sync' });

  function rememberImportedFolder(path: string): void {
    if (path !== '' && !importedFolders.value.includes(path)) importedFolders.value.push(path);
  }

  async function scanFolder(folderPath: string): Promise<FolderScanResult> {
    scanPhase.value = 'scanning';
    metadataPhase.value = 'idle';
    tracksWithMetadata.value = [];
    let result: FolderScanResult;
    try {
      result = await invoke('scan_audio_folder_with_summary', { folderPath });
    } catch (failure) {
      scanPhase.value = 'idle';
      throw failure;
    }
    if (result.files.length === 0) {
      scanPhase.value = 'idle';
      throw new Error(NO_AUDIO_FILES);
    }
    folderScanResult.value = result;
    scanPhase.value = 'done';
    rememberImportedFolder(folderPath);
    return result;
  }

  /** Runs the batch import; `progress` hears each of this run's progress events while it is the current run. */
  async function enrichWithMetadata(
    paths: string[],
    progress?: (payload: ImportProgress) => void,
  ): Promise<TrackWithMetadata[]> {
    const run = ++generation;
    metadataPhase.value = 'processing';
    metadataProgress.value = { current: 0, total: paths.length };
    const onProgress = (payload: ImportProgress) => {
      if (run !== generation) return;
      metadataProgress.value = { current: payload.current, total: payload.total };
      progress?.(payload);
    };
    const subscriptions: number[] = [];
    try {
      subscriptions.push(await listen<ImportProgress>('import-progress-start', onProgress));
      subscriptions.push(await listen<ImportProgress>('import-progress', onProgress));
      const answer = await invoke('batch_import_with_fingerprint', { paths });
      if (run === generation) {
        tracksWithMetadata.value = answer;
        metadataProgress.value = { current: answer.length, total: paths.length };
        metadataPhase.value = 'done';
      }
      return answer;
    } catch (failure) {
      if (run === generation) metadataPhase.value = 'idle';
      throw failure;
    } finally {
      for (const id of subscriptions) unlisten(id);
    }
  }

  function resetImportState(): void {
    scanPhase.value = 'idle';
    metadataPhase.value = 'idle';
    folderScanResult.value = null;
    tracksWithMetadata.value = [];
    metadataProgress.value = { current: 0, total: 0 };
  }

  async function cancelImport(): Promise<void> {
    generation += 1;
    if (isDesktopShell()) {
      try {
        await invoke('cancel_import');
      } catch {
        // The batch then simply runs to its end; its answer is ignored.
      }
    }
    resetImportState();
  }

  /** A drop's scan result, taken as if the folder had been scanned here. */
  function takeScanResult(result: FolderScanResult, folderPath: string): void {
    folderScanResult.value = result;
    scanPhase.value = 'done';
    metadataPhase.value = 'idle';
    rememberImportedFolder(folderPath);
  }

  return {
    scanPhase,
    metadataPhase,
    folderScanResult,
    tracksWithMetadata,
    metadataProgress,
    importedFolders,
    scanFolder,
    enrichWithMetadata,
    cancelImport,
    resetImportState,
    rememberImportedFolder,
    takeScanResult,
  };
});
