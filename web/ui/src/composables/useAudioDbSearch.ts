// TheAudioDB through the native side: one operation per command, each with the
// instance's loading and error state. A rejected call answers a failed result
// instead of throwing.
import { ref } from 'vue';
import { invoke } from '../shell';
import { messageCatalog } from '../i18n';

/** The native answer of every TheAudioDB command; the data keeps the service's spellings. */
export interface AudioDbResult {
  success: boolean;
  data?: any;
  error?: string | null;
}

const text = (key: string) => messageCatalog.i18n.global.t(key) as string;

function rejectionText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}

export function useAudioDbSearch() {
  const loading = ref(false);
  const error = ref<string | null>(null);

  async function call(cmd: string, args: Record<string, string>, errorKey: string): Promise<AudioDbResult> {
    loading.value = true;
    error.value = null;
    try {
      return await invoke<AudioDbResult>(cmd, args);
    } catch (failure) {
      const message = rejectionText(failure) || text(`audioDbSearch.errors.${errorKey}`);
      error.value = message;
      return { success: false, error: message };
    } finally {
      loading.value = false;
    }
  }

  return {
    loading,
    error,
    searchArtist: (name: string) => call('audiodb_search_artist', { name }, 'searchArtist'),
    searchAlbumsByArtist: (artist: string) => call('audiodb_search_albums_by_artist', { artist }, 'searchAlbums'),
    searchAlbum: (album: string) => call('audiodb_search_album', { album }, 'searchAlbum'),
    searchTrack: (track: string) => call('audiodb_search_track', { track }, 'searchTrack'),
    getAlbumTracks: (albumId: string) => call('audiodb_get_album_tracks', { albumId }, 'albumTracks'),
    getArtistById: (artistId: string) => call('audiodb_get_artist_by_id', { artistId }, 'artistDetails'),
  };
}
