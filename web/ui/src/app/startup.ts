// The root view's start-up, after the first screen is up: the stores and
// modules are brought in from the native side in a fixed order, in two parallel
// groups. The first failure ends the list and is shown as the tool error; the
// device polling and the ready message follow in any case.
import type { Ref } from 'vue';
import { invoke } from '../shell';
import type { LibraryTrack } from '../types/library';
import type { ConverterPreset, FfmpegStatus, FpcalcStatus } from '../types/records';
import { errorText } from '../utils/errorText';
import { settlePresetId } from '../composables/useConversion';

export const STARTUP_DELAY_MS = 150;

export interface StartupParts {
  importedFolders: () => readonly string[];
  tracks: () => readonly LibraryTrack[];
  library: { initialize(folders: readonly string[]): Promise<void> };
  jobs: { initialize(): Promise<void>; endLeftOverJobs(): Promise<void> };
  playlists: { initialize(): Promise<void> };
  conversion: {
    validateConvertedArtifacts(): Promise<void>;
    presets: Ref<ConverterPreset[]>;
    selectedPresetId: Ref<string>;
    activityMessage: Ref<string>;
  };
  settings: { loadStoredFfmpegPaths(): Promise<void> };
  /** The cover and fingerprint maps by track id (a store: its members are plain values). */
  caches: {
    fingerprintCache: Record<string, string>;
    coverArtCache: Record<string, string>;
    queueCoverArtLoading(tracks: readonly LibraryTrack[]): void;
  };
  devices: { scanDevices(): Promise<void>; startDeviceScanInterval(): void };
  t: (key: string, values?: Record<string, unknown>) => string;
  setToolStatus: (status: FfmpegStatus) => void;
  setToolError: (text: string) => void;
  setFpcalcStatus: (status: FpcalcStatus) => void;
}

type TextMap = Record<string, string>;

// The stored entries under what is already in memory: memory wins for an id in both.
function layUnder(stored: TextMap, memory: TextMap): TextMap {
  if (!stored || Object.keys(stored).length === 0) return memory;
  return { ...stored, ...memory };
}

async function loadInOrder(parts: StartupParts): Promise<void> {
  const { conversion } = parts;
  await parts.library.initialize([...parts.importedFolders()]);
  await Promise.all([
    parts.jobs.initialize().then(() => parts.jobs.endLeftOverJobs()),
    parts.playlists.initialize(),
    conversion.validateConvertedArtifacts(),
  ]);
  conversion.activityMessage.value = parts.t('app.checkingBackground');
  const [status, presets, fpcalc, fingerprints, covers] = await Promise.all([
    invoke('get_ffmpeg_status'),
    invoke('get_converter_presets'),
    invoke('get_fpcalc_status'),
    invoke('load_fingerprints'),
    invoke('load_cover_cache'),
  ]);
  await parts.settings.loadStoredFfmpegPaths();
  parts.setToolStatus(status);
  conversion.presets.value = presets;
  conversion.selectedPresetId.value = settlePresetId(presets, conversion.selectedPresetId.value);
  parts.setFpcalcStatus(fpcalc);
  const { caches } = parts;
  caches.fingerprintCache = layUnder(fingerprints, caches.fingerprintCache);
  caches.coverArtCache = layUnder(covers, caches.coverArtCache);
  invoke('db_migrate_from_legacy').then(
    (count) => {
      if (count > 0) console.info(`SQLite legacy migration: ${count} tracks`);
    },
    (failure) => console.warn('SQLite legacy migration skipped:', failure),
  );
}

/** Runs inside the desktop shell, once, after the start-up delay. */
export async function runStartup(parts: StartupParts): Promise<void> {
  try {
    await loadInOrder(parts);
  } catch (failure) {
    parts.setToolError(errorText(failure));
  }
  parts.caches.queueCoverArtLoading(parts.tracks());
  void parts.devices.scanDevices().finally(() => parts.devices.startDeviceScanInterval());
  const count = parts.tracks().length;
  parts.conversion.activityMessage.value =
    count > 0 ? parts.t('app.ready', { count }) : parts.t('app.importPrompt');
}
