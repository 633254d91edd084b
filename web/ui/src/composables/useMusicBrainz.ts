// The MusicBrainz web service's artist search, for the artist pages.
import { musicBrainzContact, serviceAddress } from '../utils/serviceAddresses';
import { apiFailure, fetchJson, query, serviceState, type ServiceResult } from '../utils/serviceRequest';

export function useMusicBrainz() {
  const { loading, error, run } = serviceState();

  function searchArtist(name: string): Promise<ServiceResult> {
    return run<ServiceResult>(
      async () => {
        const base = await serviceAddress('musicbrainz_base_url');
        const contact = await musicBrainzContact();
        const reply = await fetchJson(`${base}/ws/2/artist?${query({ query: `artist:"${name}"`, fmt: 'json', limit: 5 })}`, {
          headers: { 'User-Agent': `SorvantaDesktop/1.0.0 ( ${contact} )` },
        });
        return { success: true, data: reply?.artists ?? [] };
      },
      (caught) => apiFailure(caught, 'MusicBrainz', 'Error searching artist on MusicBrainz'),
    );
  }

  return { loading, error, searchArtist };
}
