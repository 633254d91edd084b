// TheAudioDB through the native side: one operation per command, each with the
// instance's loading and error state. A rejected call answers a failed result
// instead of throwing.
import { invoke } from '../shell';
import { messageCatalog } from '../i18n';
import type { AudioDbResult } from '../types/records';
import { serviceState } from '../utils/serviceRequest';

const text = (key: string) => messageCatalog.i18n.global.t(key) as string;

function rejectionText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return '';
}

export function useAudioDbSearch() {
  const { loading, error, run } = serviceState();

  function call(request: () => Promise<AudioDbResult>, errorKey: string): Promise<AudioDbResult> {
    return run(request, (failure) => ({
      success: false,
      error: rejectionText(failure) || text(`audioDbSearch.errors.${errorKey}`),
    }));
  }

  return {
    loading,
    error,
    searchArtist: (name: string) => call(() => invoke('audiodb_search_artist', { name }), 'searchArtist'),
    searchAlbumsByArtist: (artist: string) => call(() => invoke('audiodb_search_albums_by_artist', { artist }), 'searchAlbums'),
    searchAlbum: (album: string) => call(() => invoke('audiodb_search_album', { album }), 'searchAlbum'),
    searchTrack: (track: string) => call(() => invoke('audiodb_search_track', { track }), 'searchTrack'),
    getAlbumTracks: (albumId: string) => call(() => invoke('audiodb_get_album_tracks', { albumId }), 'albumTracks'),
    getArtistById: (artistId: string) => call(() => invoke('audiodb_get_artist_by_id', { artistId }), 'artistDetails'),
  };
}
