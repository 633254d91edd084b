// The artist update: each artist of a list looked up on TheAudioDB, mirrored
// as one "identify" job. One page-wide state.
import { ref } from 'vue';
import { JobRun } from '../app/jobControls';
import { useJobsStore } from '../stores/jobs';
import { useAudioDbSearch } from './useAudioDbSearch';

export interface ArtistSyncResult {
  success: string[];
  failed: string[];
}

const isSyncing = ref(false);
const syncProgress = ref({ current: 0, total: 0 });
const syncResults = ref<ArtistSyncResult>({ success: [], failed: [] });
let search: ReturnType<typeof useAudioDbSearch> | null = null;

async function syncArtistsMetadata(artists: readonly string[]): Promise<ArtistSyncResult> {
  const results: ArtistSyncResult = { success: [], failed: [] };
  if (artists.length === 0) return results;
  search ??= useAudioDbSearch();
  // The job only mirrors the update: a registry that refuses a step stops nothing.
  const run = new JobRun(useJobsStore());
  const names = [...new Set(artists)];
  isSyncing.value = true;
  syncProgress.value = { current: 0, total: names.length };
  syncResults.value = results;
  await run.start({
    jobType: 'identify',
    totalCount: names.length,
    message: 'Actualizando metadata de artistas…',
    cancellable: false,
  });
  try {
    for (const [index, name] of names.entries()) {
      syncProgress.value = { current: index, total: names.length };
      await run.update({ currentCount: index, currentItem: name });
      try {
        const found = await search.searchArtist(name);
        const artist = found.success && Array.isArray(found.data) ? found.data[0] : undefined;
        if (!artist) {
          results.failed.push(name);
          continue;
        }
        // The answers are only looked at; nothing found is kept.
        await search.searchAlbumsByArtist(name);
        results.success.push(name);
      } catch {
        results.failed.push(name);
      }
    }
  } finally {
    isSyncing.value = false;
    syncProgress.value = { current: names.length, total: names.length };
    await run.update({ currentCount: names.length });
    await run.complete('Metadata de artistas actualizada');
  }
  syncResults.value = { success: [...results.success], failed: [...results.failed] };
  return results;
}

export function useAudioDbSync() {
  search ??= useAudioDbSearch();
  return {
    isSyncing,
    syncProgress,
    syncResults,
    syncArtistsMetadata,
    loading: search.loading,
    error: search.error,
  };
}
