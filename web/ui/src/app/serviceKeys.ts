// The web-service keys the settings view shows and saves. They live only in the
// platform's credential store, reached through the shell; nothing here keeps
// them in local storage or writes them to the console.
import { ref } from 'vue';
import { deleteCredential, getCredential, isDesktopShell, setCredential } from '../shell';

export const CREDENTIAL_ENTRIES = {
  lastFmKey: 'svt_lastfm_api_key',
  lastFmSecret: 'svt_lastfm_shared_secret',
  spotifyClientId: 'svt_spotify_client_id',
  spotifyClientSecret: 'svt_spotify_client_secret',
  discogsConsumerKey: 'svt_discogs_consumer_key',
  discogsConsumerSecret: 'svt_discogs_consumer_secret',
} as const;

function isBlank(text: string): boolean {
  return text.trim() === '';
}

export function createServiceKeys() {
  const lastFmKey = ref('');
  const lastFmSecret = ref('');
  const spotifyClientId = ref('');
  const discogsConsumerKey = ref('');
  const discogsConsumerSecret = ref('');

  async function read(entry: string): Promise<string> {
    try {
      return (await getCredential(entry)) ?? '';
    } catch {
      return '';
    }
  }

  async function load(): Promise<void> {
    if (!isDesktopShell()) return;
    const e = CREDENTIAL_ENTRIES;
    [lastFmKey.value, lastFmSecret.value, spotifyClientId.value, discogsConsumerKey.value, discogsConsumerSecret.value] =
      await Promise.all([
        read(e.lastFmKey),
        read(e.lastFmSecret),
        read(e.spotifyClientId),
        read(e.discogsConsumerKey),
        read(e.discogsConsumerSecret),
      ]);
  }

  // Both values must be given; they are stored trimmed.
  async function savePair(first: string, second: string, entries: [string, string]): Promise<[string, string] | null> {
    if (isBlank(first) || isBlank(second) || !isDesktopShell()) return null;
    const pair: [string, string] = [first.trim(), second.trim()];
    await Promise.all([setCredential(entries[0], pair[0]), setCredential(entries[1], pair[1])]);
    return pair;
  }

  async function clearPair(entries: [string, string]): Promise<void> {
    if (!isDesktopShell()) return;
    await Promise.all([deleteCredential(entries[0]), deleteCredential(entries[1])]);
  }

  const e = CREDENTIAL_ENTRIES;
  return {
    lastFmKey,
    lastFmSecret,
    spotifyClientId,
    discogsConsumerKey,
    discogsConsumerSecret,
    load,
    async saveLastFmKeys(key: string, secret: string) {
      const saved = await savePair(key, secret, [e.lastFmKey, e.lastFmSecret]);
      if (saved) [lastFmKey.value, lastFmSecret.value] = saved;
    },
    async clearLastFmKeys() {
      await clearPair([e.lastFmKey, e.lastFmSecret]);
      lastFmKey.value = '';
      lastFmSecret.value = '';
    },
    async saveSpotifyKeys(id: string, secret: string) {
      const saved = await savePair(id, secret, [e.spotifyClientId, e.spotifyClientSecret]);
      if (saved) spotifyClientId.value = saved[0];
    },
    async clearSpotifyKeys() {
      await clearPair([e.spotifyClientId, e.spotifyClientSecret]);
      spotifyClientId.value = '';
    },
    async saveDiscogsKeys(key: string, secret: string) {
      const saved = await savePair(key, secret, [e.discogsConsumerKey, e.discogsConsumerSecret]);
      if (saved) [discogsConsumerKey.value, discogsConsumerSecret.value] = saved;
    },
    async clearDiscogsKeys() {
      await clearPair([e.discogsConsumerKey, e.discogsConsumerSecret]);
      discogsConsumerKey.value = '';
      discogsConsumerSecret.value = '';
    },
  };
}
