// Exports for a manual copy when no direct connection works: a Sorvanta package
// (tracks and playlists) or a folder of compatible tracks, mirrored as an
// "export" job.
import { computed, ref } from 'vue';
import { invoke } from '../shell';
import { JobRun } from '../app/jobControls';
import { useJobsStore } from '../stores/jobs';
import { errorText } from '../utils/errorText';
import { useConversion } from './useConversion';
import { usePlaylists } from './usePlaylists';
import { useSettings } from './useSettings';
import { totalBytes } from './useSyncSession';

export const NOTHING_SELECTED_TEXT = 'Selecciona al menos una canción convertida.';

const isExporting = ref(false);

// The selected converted records, in the converted list's order.
const selectedTracks = computed(() => {
  const conversion = useConversion();
  const selected = new Set(conversion.selectedConvertedIds.value);
  return conversion.convertedTracks.value.filter((t) => selected.has(t.id));
});

/** The output folder setting; when empty the folder picker asks, and none chosen means none. */
async function destinationDirectory(): Promise<string | null> {
  const settings = useSettings();
  if (settings.outputDirectory.value === '') await settings.pickOutputDirectory();
  return settings.outputDirectory.value === '' ? null : settings.outputDirectory.value;
}

async function runExport(kind: 'package' | 'compatible'): Promise<void> {
  const conversion = useConversion();
  const tracks = selectedTracks.value;
  if (tracks.length === 0) {
    conversion.activityMessage.value = NOTHING_SELECTED_TEXT;
    return;
  }
  const destination = await destinationDirectory();
  if (destination === null) return;
  const run = new JobRun(useJobsStore());
  await run.start({
    jobType: 'export',
    totalCount: tracks.length,
    bytesTotal: totalBytes(tracks),
    message: kind === 'package' ? 'Creando paquete Sorvanta…' : 'Copiando canciones compatibles…',
    cancellable: false,
  });
  isExporting.value = true;
  try {
    const result =
      kind === 'package'
        ? await invoke('create_manual_export', {
            request: { destinationDirectory: destination, tracks, playlists: usePlaylists().playlists.value },
          })
        : await invoke('export_compatible_tracks', { destinationDirectory: destination, tracks });
    const text = `${result.trackCount} canciones exportadas en ${result.outputPath}`;
    conversion.activityMessage.value = text;
    await run.update({ currentCount: result.trackCount, bytesDone: result.totalBytes });
    await run.complete(text);
  } catch (failure) {
    await run.fail(failure);
    conversion.activityMessage.value = errorText(failure);
  } finally {
    isExporting.value = false;
  }
}

export function useExport() {
  return {
    isExporting,
    exportManualPackage: () => runExport('package'),
    exportCompatibleTracks: () => runExport('compatible'),
  };
}
