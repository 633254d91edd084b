// The MusicBrainz web service's artist search, for the artist pages.
import { ref } from 'vue';
import { musicBrainzContact, serviceAddress } from '../utils/serviceAddresses';
import { failure, fetchJson, query, ServiceStatusError, type ServiceResult } from '../utils/serviceRequest';

export function useMusicBrainz() {
  const loading = ref(false);
  const error = ref<string | null>(null);

  async function searchArtist(name: string): Promise<ServiceResult> {
    loading.value = true;
    error.value = null;
    try {
      const base = await serviceAddress('musicbrainz_base_url');
      const contact = await musicBrainzContact();
      const reply = await fetchJson(`${base}/ws/2/artist?${query({ query: `artist:"${name}"`, fmt: 'json', limit: 5 })}`, {
        headers: { 'User-Agent': `SorvantaDesktop/1.0.0 ( ${contact} )` },
      });
      return { success: true, data: reply?.artists ?? [] };
    } catch (caught) {
      const result = caught instanceof ServiceStatusError
        ? { success: false, error: `MusicBrainz API error: ${caught.status}` }
        : failure(caught, 'Error searching artist on MusicBrainz');
      error.value = result.error!;
      return result;
    } finally {
      loading.value = false;
    }
  }

  return { loading, error, searchArtist };
}
