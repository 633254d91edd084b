// The artist metadata update; the identification change brings it.
import { ref } from 'vue';

export interface ArtistSyncResult {
  success: string[];
  failed: string[];
}

const isSyncing = ref(false);

export function useAudioDbSync() {
  return {
    isSyncing,
    syncArtistsMetadata: async (artists: string[]): Promise<ArtistSyncResult> => ({ success: [], failed: [...artists] }),
  };
}
