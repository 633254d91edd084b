// Last.fm's artist information, similar artists and top tracks. The shared
// secret is stored for the settings view but never sent.
import { CREDENTIAL_ENTRIES } from '../app/serviceKeys';
import { serviceAddress } from '../utils/serviceAddresses';
import { apiFailure, fetchJson, query, serviceState, storedCredential, type ServiceResult } from '../utils/serviceRequest';

export function useLastFm() {
  const { loading, error, run } = serviceState();

  async function hasApiKey(): Promise<boolean> {
    return (await storedCredential(CREDENTIAL_ENTRIES.lastFmKey)) !== '';
  }

  async function call(method: string, params: Record<string, string | number>, pick: (reply: any) => ServiceResult): Promise<ServiceResult> {
    const key = await storedCredential(CREDENTIAL_ENTRIES.lastFmKey);
    if (key === '') {
      error.value = 'Last.fm API key no configurada';
      return { success: false, error: error.value };
    }
    return run(
      async () => {
        const base = await serviceAddress('lastfm_base_url');
        const reply = await fetchJson(`${base}/2.0/?${query({ method, api_key: key, format: 'json', ...params })}`);
        if (reply?.error != null) {
          const result = { success: false, error: reply.message || `Last.fm API error: ${reply.error}` };
          error.value = result.error;
          return result;
        }
        const result = pick(reply);
        if (!result.success) error.value = result.error ?? null;
        return result;
      },
      (caught) => apiFailure(caught, 'Last.fm', 'Error en Last.fm API'),
    );
  }

  const found = (data: unknown, missing: string): ServiceResult => (data ? { success: true, data } : { success: false, error: missing });

  return {
    loading,
    error,
    hasApiKey,
    getArtistInfo: (artist: string) => call('artist.getInfo', { artist }, (r) => ({ success: true, data: r?.artist })),
    getArtistSimilar: (artist: string, limit = 10) =>
      call('artist.getSimilar', { artist, limit }, (r) => found(r?.similarartists?.artist, 'No se encontraron artistas similares')),
    getArtistTopTracks: (artist: string, limit = 10) =>
      call('artist.getTopTracks', { artist, limit }, (r) => found(r?.toptracks?.track, 'No se encontraron tracks')),
  };
}
