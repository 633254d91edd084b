// The conversion queue. The page, not the native side, runs it: queued library
// tracks are converted by a small pool of asynchronous workers, one
// `convert_audio_file` call each, mirrored as a "convert" job. The converted
// records feed transfers and exports, live in local storage and are recorded in
// the catalog as conversion artifacts. The module also owns the page's one-line
// activity text. One state per page: every caller sees the same values.
import { computed, ref, watch } from 'vue';
import { JobRun } from '../app/jobControls';
import { messageCatalog } from '../i18n';
import { invoke, isDesktopShell } from '../shell';
import { useJobsStore } from '../stores/jobs';
import { useMetadataCacheStore } from '../stores/metadataCache';
import { useTracksStore } from '../stores/tracks';
import type {
  ConversionArtifactRecord,
  ConvertAudioRequest,
  ConvertedTrack,
  LibraryTrack,
} from '../types/library';
import type { ConverterPreset } from '../types/records';
import { errorText } from '../utils/errorText';
import { formatBytes } from '../utils/formatBytes';
import { readStoredList, writeStored } from '../utils/storage';
import { onIdentifiedValues, toDataUri } from './useMetadataEnrichment';
import { useSettings } from './useSettings';

export const DEFAULT_PRESET_ID = 'aac-lc-128';

export const INITIAL_PRESET: ConverterPreset = {
  id: DEFAULT_PRESET_ID,
  name: 'AAC-LC calidad',
  codec: 'aac-lc',
  bitrateKbps: 128,
  ffmpegArgs: ['-vn', '-c:a', 'aac', '-b:a', '128k'],
  outputExt: 'm4a',
  iosCompatible: true,
};

/** A converted file as the page keeps it. */
export type ConvertedRecord = ConvertedTrack;

export const CONVERTED_TRACKS_KEY = 'svt_converted_tracks';
export const SELECTED_PRESET_KEY = 'svt_selected_preset';

/** The values identification writes on a library track, and so on its converted record. */
export const IDENTIFIED_KEYS = [
  'title',
  'artist',
  'album',
  'year',
  'genre',
  'genres',
  'mbRecordingId',
  'mbArtistId',
  'mbReleaseGroupId',
  'country',
  'label',
  'artistBio',
  'isCachedInDB',
] as const;

/**
 * The preset to keep after a new list arrives: the selected one while the list has
 * it, else the default one when present, else the first, else none.
 */
export function settlePresetId(presets: readonly ConverterPreset[], selected: string): string {
  if (presets.some((p) => p.id === selected)) return selected;
  if (presets.some((p) => p.id === DEFAULT_PRESET_ID)) return DEFAULT_PRESET_ID;
  return presets[0]?.id ?? '';
}

/**
 * How many workers a batch gets: the setting (the hardware threads when it is 0 or
 * empty), at least 1, capped by the hardware threads and by the batch size. A
 * browser that reports no thread count counts as 4.
 */
export function workerCount(batchSize: number, setting: number | null | undefined, reported?: number): number {
  const hw = reported && reported > 0 ? reported : 4;
  const pool = Math.min(Math.max(1, setting || hw), Math.max(1, hw));
  return Math.min(pool, batchSize);
}

const sizeOf = (list: readonly { fileSizeBytes?: number }[]) =>
  list.reduce((sum, item) => sum + (item.fileSizeBytes ?? 0), 0);

function readStoredConverted(): ConvertedTrack[] {
  return readStoredList<ConvertedTrack>(CONVERTED_TRACKS_KEY).filter(
    (record) => record !== null && typeof record === 'object' && typeof record.id === 'string',
  );
}

function requestFor(track: LibraryTrack, presetId: string, cover: string | null): ConvertAudioRequest {
  const settings = useSettings();
  return {
    sourcePath: track.sourcePath,
    title: track.title,
    artist: track.artist,
    presetId,
    outputDirectory: settings.outputDirectory.value || null,
    outputStructure: settings.outputStructure.value,
    album: track.album ?? null,
    year: track.year ?? null,
    genres: track.genres ?? (track.genre ? [track.genre] : []),
    coverArtDataUri: cover,
  };
}

export function createConversionState() {
  useSettings();
  const t = (key: string, values: Record<string, unknown> = {}) => messageCatalog.i18n.global.t(key, values);

  const activityMessage = ref('');
  const presets = ref<ConverterPreset[]>([INITIAL_PRESET]);
  const selectedPresetId = ref(localStorage.getItem(SELECTED_PRESET_KEY) ?? DEFAULT_PRESET_ID);
  const conversionQueueIds = ref<string[]>([]);
  const convertedTracks = ref<ConvertedTrack[]>(readStoredConverted());
  const selectedConvertedIds = ref<string[]>([]);
  const isConverting = ref(false);
  const conversionPaused = ref(false);
  const conversionIndex = ref(0);
  // The batch that is running; a failed job update is the batch's failure.
  let current: JobRun | null = null;

  watch(selectedPresetId, (id) => localStorage.setItem(SELECTED_PRESET_KEY, id));
  watch(convertedTracks, (list) => void writeStored(CONVERTED_TRACKS_KEY, list), { deep: true });
  // A selection never outlives its converted record.
  watch(
    convertedTracks,
    (list) => {
      const known = new Set(list.map((c) => c.id));
      if (selectedConvertedIds.value.some((id) => !known.has(id))) {
        selectedConvertedIds.value = selectedConvertedIds.value.filter((id) => known.has(id));
      }
    },
    { deep: true, flush: 'sync' },
  );

  const conversionQueueTracks = computed<LibraryTrack[]>(() => {
    const ids = conversionQueueIds.value;
    if (ids.length === 0) return [];
    const wanted = new Set(ids);
    const byId = new Map<string, LibraryTrack>();
    for (const track of useTracksStore().tracks) if (wanted.has(track.id)) byId.set(track.id, track);
    return ids.flatMap((id) => byId.get(id) ?? []);
  });
  const convertedByTrackId = computed(() => new Map(convertedTracks.value.map((c) => [c.id, c])));
  const convertedTotalSize = computed(() => sizeOf(convertedTracks.value));
  const queueEstimatedSize = computed(() => sizeOf(conversionQueueTracks.value));
  const conversionProgressLabel = computed(() => {
    if (!isConverting.value) return '';
    const total = conversionQueueTracks.value.length;
    return `${Math.min(conversionIndex.value, total)}/${total}`;
  });

  // ---- the queue ------------------------------------------------------------------

  function addSelectionToQueue(): void {
    const selected = useTracksStore().selectedTracks;
    const queued = new Set(conversionQueueIds.value);
    const added = selected.map((track) => track.id).filter((id) => !queued.has(id) && queued.add(id));
    if (added.length > 0) conversionQueueIds.value = [...conversionQueueIds.value, ...added];
    activityMessage.value =
      selected.length === 1
        ? t('conversion.songAddedToQueue')
        : t('conversion.songsAddedToQueue', { count: selected.length });
  }

  function removeFromQueue(id: string): void {
    conversionQueueIds.value = conversionQueueIds.value.filter((queued) => queued !== id);
  }

  /** Keeps one record per track id: a new conversion replaces the earlier one, whatever its preset. */
  function keepConverted(record: ConvertedTrack): void {
    convertedTracks.value = [...convertedTracks.value.filter((c) => c.id !== record.id), record];
    if (!selectedConvertedIds.value.includes(record.id)) {
      selectedConvertedIds.value = [...selectedConvertedIds.value, record.id];
    }
  }

  async function recordArtifact(record: ConvertedTrack, presetId: string): Promise<void> {
    const artifact: ConversionArtifactRecord = {
      id: `${record.id}_${presetId}`,
      trackUuid: record.id,
      presetId,
      outputPath: record.outputPath,
      contentHash: record.sha256,
      sizeBytes: record.fileSizeBytes,
      state: 'done',
    };
    try {
      await invoke('catalog_upsert_artifact', { artifact });
    } catch (failure) {
      console.warn('No se pudo persistir el artefacto convertido', failure);
    }
  }

  async function coverOf(track: LibraryTrack): Promise<string | null> {
    const entry = useMetadataCacheStore().coverArtCache[track.id];
    return entry ? toDataUri(entry) : null;
  }

  // ---- a batch ----------------------------------------------------------------------

  async function convertQueue(): Promise<void> {
    // One batch at a time: the flags below belong to the batch that is running.
    if (isConverting.value) return;
    const batch = conversionQueueTracks.value.slice();
    if (batch.length === 0) return;
    if (!isDesktopShell()) {
      activityMessage.value = t('conversion.needsDesktop');
      return;
    }
    const n = batch.length;
    const run = new JobRun(useJobsStore(), conversionPaused, 'throw');
    await run.start({
      jobType: 'convert',
      totalCount: n,
      bytesTotal: sizeOf(batch),
      message: `Convirtiendo ${n} canciones…`,
      cancellable: true,
      pausable: true,
    });
    current = run;
    isConverting.value = true;
    conversionIndex.value = 0;
    conversionPaused.value = false;
    activityMessage.value = t('conversion.converting', { count: n });

    try {
      const remaining = batch.slice();
      const results: ConvertedTrack[] = [];
      const convertedIds = new Set<string>();
      const failures: string[] = [];
      let finished = 0;
      // The job's total is the sources' bytes, so its done count is the sources' too.
      let sourceBytesConverted = 0;

      const worker = async (): Promise<void> => {
        for (;;) {
          if (run.cancelled) return;
          await run.untilResumed();
          if (run.cancelled) return;
          const track = remaining.shift();
          if (!track) return;
          const cover = await coverOf(track);
          // The preset of this call, whatever the selection is when the answer comes.
          const presetId = selectedPresetId.value;
          try {
            const record = await invoke('convert_audio_file', {
              request: requestFor(track, presetId, cover),
            });
            results.push(record);
            sourceBytesConverted += track.fileSizeBytes ?? 0;
            convertedIds.add(track.id);
            convertedIds.add(record.id);
            keepConverted(record);
            await recordArtifact(record, presetId);
          } catch {
            failures.push(track.title);
          }
          finished += 1;
          conversionIndex.value = finished;
          if (!run.cancelled) activityMessage.value = `Convirtiendo ${finished}/${n}...`;
          await run.update({ currentCount: finished, bytesDone: sourceBytesConverted, currentItem: track.title });
        }
      };

      const count = workerCount(n, useSettings().conversionConcurrency.value, navigator.hardwareConcurrency);
      const outcomes = await Promise.allSettled(Array.from({ length: count }, worker));
      const broken = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
      if (broken) throw broken.reason;

      const k = results.length;
      const size = formatBytes(sizeOf(results));
      if (run.cancelled) {
        conversionQueueIds.value = [];
        const text = `Conversión cancelada. ${k} convertidas (${size}).`;
        activityMessage.value = text;
        await run.markCancelled(text);
      } else {
        conversionQueueIds.value = conversionQueueIds.value.filter((id) => !convertedIds.has(id));
        const f = failures.length;
        const text = f > 0 ? `${k} convertidas (${size}). ${f} con error.` : `${k} canciones convertidas (${size}).`;
        activityMessage.value = text;
        await run.complete(text);
      }
    } catch (failure) {
      activityMessage.value = errorText(failure);
      await run.fail(failure);
    } finally {
      isConverting.value = false;
      current = null;
    }
  }

  async function cancelConversion(): Promise<void> {
    // The workers stop first; the native side then ends the encoder under way.
    current?.stop();
    conversionPaused.value = false;
    if (isDesktopShell()) await invoke('cancel_conversion').catch(() => {});
    await current?.cancel();
  }

  async function pauseConversion(): Promise<void> {
    await current?.pause();
  }

  async function resumeConversion(): Promise<void> {
    await current?.resume();
  }

  // ---- converted files on disk --------------------------------------------------------

  /** Drops the records whose files are gone, and their artifacts. */
  async function validateConvertedArtifacts(): Promise<void> {
    if (!isDesktopShell() || convertedTracks.value.length === 0) return;
    const paths = convertedTracks.value.map((c) => c.outputPath);
    const existing = new Set(await invoke('catalog_existing_paths', { paths }));
    const gone = paths.filter((path) => !existing.has(path));
    if (gone.length === 0) return;
    convertedTracks.value = convertedTracks.value.filter((c) => existing.has(c.outputPath));
    await invoke('catalog_delete_artifacts', { paths: gone });
  }

  /**
   * After a removal stopped part-way: forgets the records whose files are gone (and
   * their artifacts) and keeps the others, so that the user can try again. When even
   * that cannot be told, every record stays.
   */
  async function forgetRemoved(records: readonly ConvertedTrack[]): Promise<void> {
    const paths = records.map((c) => c.outputPath);
    let existing: Set<string>;
    try {
      existing = new Set(await invoke('catalog_existing_paths', { paths }));
    } catch {
      return;
    }
    const gone = new Set(paths.filter((path) => !existing.has(path)));
    if (gone.size === 0) return;
    const removedIds = new Set(records.filter((c) => gone.has(c.outputPath)).map((c) => c.id));
    convertedTracks.value = convertedTracks.value.filter((c) => !removedIds.has(c.id));
    await invoke('catalog_delete_artifacts', { paths: [...gone] }).catch((failure) =>
      console.warn('Artifacts of removed files left in the catalog:', failure),
    );
  }

  async function removeFiles(paths: string[]): Promise<[number, number]> {
    const answer = await invoke('cleanup_converted_paths', { paths });
    await invoke('catalog_delete_artifacts', { paths });
    return answer;
  }

  async function clearConverted(): Promise<void> {
    const records = convertedTracks.value.slice();
    const n = records.length;
    const bytes = sizeOf(records);
    if (n > 0 && !window.confirm(`¿Borrar ${n} archivos convertidos (${formatBytes(bytes)})? Los originales no se modificarán.`)) {
      return;
    }
    // Without its job the clean-up does not begin; a refused completion is its failure.
    const run = new JobRun(useJobsStore(), undefined, 'throw');
    await run.start(
      {
        jobType: 'cleanup',
        totalCount: n,
        bytesTotal: bytes,
        message: 'Eliminando archivos convertidos…',
        cancellable: false,
      },
      { required: true },
    );
    let failed = false;
    if (isDesktopShell() && n > 0) {
      try {
        const [count, removed] = await removeFiles(records.map((c) => c.outputPath));
        activityMessage.value = t('conversion.filesRemoved', {
          count,
          size: (removed / (1024 * 1024)).toFixed(1),
        });
      } catch (failure) {
        failed = true;
        await run.fail(failure);
        activityMessage.value = t('conversion.clearError', { error: errorText(failure) });
        await forgetRemoved(records);
      }
    } else {
      activityMessage.value = t('conversion.listCleared');
    }
    if (!failed) {
      convertedTracks.value = [];
      selectedConvertedIds.value = [];
      await run.complete(activityMessage.value);
    }
  }

  async function removeSelectedConverted(): Promise<void> {
    const selected = new Set(selectedConvertedIds.value);
    const records = convertedTracks.value.filter((c) => selected.has(c.id));
    const n = records.length;
    if (n === 0 || !window.confirm(`¿Borrar ${n} archivos convertidos seleccionados?`)) return;
    if (isDesktopShell()) {
      try {
        await removeFiles(records.map((c) => c.outputPath));
      } catch (failure) {
        activityMessage.value = errorText(failure);
        await forgetRemoved(records);
        return;
      }
    }
    const removedIds = new Set(records.map((c) => c.id));
    convertedTracks.value = convertedTracks.value.filter((c) => !removedIds.has(c.id));
    selectedConvertedIds.value = [];
    activityMessage.value = `${n} archivos convertidos eliminados. Los originales siguen intactos.`;
  }

  /**
   * Identification applied values to a library track: its converted record, if any,
   * takes the same values; a value not given becomes empty.
   */
  function applyIdentifiedValues(trackId: string, values: Partial<LibraryTrack>): void {
    const at = convertedTracks.value.findIndex((c) => c.id === trackId);
    if (at < 0) return;
    const next: Record<string, unknown> = { ...convertedTracks.value[at] };
    for (const key of IDENTIFIED_KEYS) next[key] = values[key] ?? (key === 'title' || key === 'artist' ? '' : null);
    const list = convertedTracks.value.slice();
    list[at] = next as ConvertedTrack;
    convertedTracks.value = list;
  }

  return {
    activityMessage,
    presets,
    selectedPresetId,
    conversionQueueIds,
    convertedTracks,
    selectedConvertedIds,
    isConverting,
    conversionPaused,
    conversionIndex,
    conversionQueueTracks,
    convertedByTrackId,
    convertedTotalSize,
    queueEstimatedSize,
    conversionProgressLabel,
    validateConvertedArtifacts,
    addSelectionToQueue,
    removeFromQueue,
    clearConverted,
    removeSelectedConverted,
    convertQueue,
    cancelConversion,
    pauseConversion,
    resumeConversion,
    applyIdentifiedValues,
  };
}

let state: ReturnType<typeof createConversionState> | null = null;

export function useConversion() {
  if (!state) {
    state = createConversionState();
    onIdentifiedValues(state.applyIdentifiedValues);
    if (state.activityMessage.value === '') {
      state.activityMessage.value = messageCatalog.i18n.global.t('conversion.importPrompt');
    }
  }
  return state;
}
