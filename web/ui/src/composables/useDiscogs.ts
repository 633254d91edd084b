// Discogs artist search and releases. The consumer key is sent when stored;
// the secret is kept for the settings view only.
import { CREDENTIAL_ENTRIES } from '../app/serviceKeys';
import { serviceAddress } from '../utils/serviceAddresses';
import { apiFailure, fetchJson, query, serviceState, storedCredential, type ServiceResult } from '../utils/serviceRequest';

export function useDiscogs() {
  const { loading, error, run } = serviceState();

  function call(path: string, params: Record<string, string | number>, pick: (reply: any) => unknown): Promise<ServiceResult> {
    return run<ServiceResult>(
      async () => {
        const base = await serviceAddress('discogs_base_url');
        const headers: Record<string, string> = { 'User-Agent': 'SorvantaDesktop/1.0.0', Accept: 'application/json' };
        const key = await storedCredential(CREDENTIAL_ENTRIES.discogsConsumerKey);
        if (key) headers['X-Discogs-Consumer-Key'] = key;
        return { success: true, data: pick(await fetchJson(`${base}${path}?${query(params)}`, { headers })) };
      },
      (caught) => apiFailure(caught, 'Discogs', 'Error en Discogs API'),
    );
  }

  return {
    loading,
    error,
    searchArtist: (name: string) => call('/database/search', { q: name, type: 'artist', page: 1, per_page: 10 }, (r) => r),
    getArtistReleases: (id: string | number, page = 1, perPage = 100) =>
      call(`/artists/${encodeURIComponent(String(id))}/releases`, { page, per_page: perPage, sort: 'year', sort_order: 'desc' }, (r) => ({
        releases: r?.releases ?? [],
        pagination: r?.pagination,
      })),
  };
}
