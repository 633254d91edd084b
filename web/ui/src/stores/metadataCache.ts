// Covers and fingerprints by track id. The identification change adds the
// cover loading; the start-up lays the stored maps under what is in memory.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { LibraryTrack } from '../types/library';

export const useMetadataCacheStore = defineStore('metadataCache', () => {
  const coverArtCache = ref<Record<string, string>>({});
  const fingerprintCache = ref<Record<string, string>>({});

  function queueCoverArtLoading(_tracks: readonly LibraryTrack[]): void {}

  return { coverArtCache, fingerprintCache, queueCoverArtLoading };
});
