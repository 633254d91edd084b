// Identification of tracks and the AcoustID and MusicBrainz credentials. The
// identification change brings the lookups and batches; the members below keep
// their names.
import { ref } from 'vue';
import { deleteCredential, invoke, isDesktopShell, setCredential } from '../shell';
import type { LibraryTrack, LookupCandidate } from '../types/library';

export const ACOUSTID_KEY_ENTRY = 'svt_acoustid_key';
export const MB_TOKEN_ENTRY = 'svt_mb_token';

const acoustidApiKey = ref('');
const mbToken = ref('');
const enrichmentError = ref('');
const isEnriching = ref<Record<string, boolean>>({});
const isEnrichingBatch = ref(false);
const tracksNeedingIdentification = ref(0);
const lookupCache = ref<Record<string, LookupCandidate>>({});

async function saveAcoustidKey(key: string): Promise<void> {
  const value = key.trim();
  if (value === '' || !isDesktopShell()) return;
  await setCredential(ACOUSTID_KEY_ENTRY, value);
  acoustidApiKey.value = value;
}

async function clearAcoustidKey(): Promise<void> {
  acoustidApiKey.value = '';
  if (isDesktopShell()) await deleteCredential(ACOUSTID_KEY_ENTRY);
}

async function connectMusicBrainz(): Promise<void> {
  if (isDesktopShell()) await invoke('mb_oauth_open');
}

async function disconnectMusicBrainz(): Promise<void> {
  mbToken.value = '';
  if (isDesktopShell()) await deleteCredential(MB_TOKEN_ENTRY);
}

export function useMetadataEnrichment() {
  const idle = async () => {};
  return {
    acoustidApiKey,
    mbToken,
    enrichmentError,
    isEnriching,
    isEnrichingBatch,
    tracksNeedingIdentification,
    lookupCache,
    saveAcoustidKey,
    clearAcoustidKey,
    connectMusicBrainz,
    disconnectMusicBrainz,
    lookupTrack: async (_track: LibraryTrack) => {},
    applyLookup: async (_id: string, _album?: unknown) => {},
    enrichSelected: idle,
    enrichIncomplete: idle,
    cancelEnrichment: idle,
  };
}
