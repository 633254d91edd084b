// Spotify's Web API with a client-credentials token. The token and its expiry
// are kept in memory and in the credential store; a 401 gets one new token and
// one repeat of the request.
import { isDesktopShell, setCredential } from '../shell';
import { CREDENTIAL_ENTRIES } from '../app/serviceKeys';
import { serviceAddress } from '../utils/serviceAddresses';
import {
  apiFailure,
  failure,
  query,
  serviceFetch,
  serviceState,
  ServiceStatusError,
  storedCredential,
  type ServiceResult,
} from '../utils/serviceRequest';

export const SPOTIFY_TOKEN_ENTRY = 'svt_spotify_token';
export const SPOTIFY_TOKEN_EXPIRES_ENTRY = 'svt_spotify_token_expires';

// One token for the page.
let token = '';
let expiresAt: number | null = null;

export function forgetSpotifyToken(): void {
  token = '';
  expiresAt = null;
}

export function useSpotify() {
  const { loading, error, run } = serviceState();

  async function hasClientCredentials(): Promise<boolean> {
    const [id, secret] = await Promise.all([
      storedCredential(CREDENTIAL_ENTRIES.spotifyClientId),
      storedCredential(CREDENTIAL_ENTRIES.spotifyClientSecret),
    ]);
    return id !== '' && secret !== '';
  }

  async function isTokenValid(): Promise<boolean> {
    const now = Date.now();
    if (token === '') {
      const stored = await storedCredential(SPOTIFY_TOKEN_ENTRY);
      const expiry = Number(await storedCredential(SPOTIFY_TOKEN_EXPIRES_ENTRY));
      if (stored !== '' && Number.isFinite(expiry) && expiry > now) {
        token = stored;
        expiresAt = expiry;
        return true;
      }
      return false;
    }
    return expiresAt == null || expiresAt > now;
  }

  async function authenticate(): Promise<boolean> {
    const [id, secret] = await Promise.all([
      storedCredential(CREDENTIAL_ENTRIES.spotifyClientId),
      storedCredential(CREDENTIAL_ENTRIES.spotifyClientSecret),
    ]);
    if (id === '' || secret === '') {
      error.value = 'Spotify Client ID o Secret no configurados';
      return false;
    }
    try {
      const base = await serviceAddress('spotify_accounts_base_url');
      const reply = await serviceFetch(`${base}/api/token`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/x-www-form-urlencoded',
          Authorization: `Basic ${btoa(`${id}:${secret}`)}`,
        },
        body: 'grant_type=client_credentials',
      });
      if (!reply.ok) {
        error.value = `Spotify auth error: ${reply.status}`;
        return false;
      }
      const answer = await reply.json();
      token = String(answer.access_token ?? '');
      expiresAt = Date.now() + Number(answer.expires_in ?? 0) * 1000;
      if (isDesktopShell()) {
        await Promise.all([
          setCredential(SPOTIFY_TOKEN_ENTRY, token),
          setCredential(SPOTIFY_TOKEN_EXPIRES_ENTRY, String(expiresAt)),
        ]).catch(() => {});
      }
      return token !== '';
    } catch (caught) {
      error.value = failure(caught, 'Error autenticando con Spotify').error!;
      return false;
    }
  }

  async function send(path: string): Promise<Response> {
    const base = await serviceAddress('spotify_api_base_url');
    return serviceFetch(`${base}/v1${path}`, { headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } });
  }

  function call(path: string, pick: (reply: any) => ServiceResult): Promise<ServiceResult> {
    return run(
      async () => {
        if (!(await isTokenValid()) && !(await authenticate())) {
          return { success: false, error: error.value || 'Error de autenticación' };
        }
        let reply = await send(path);
        if (reply.status === 401) {
          if (!(await authenticate())) return { success: false, error: error.value || 'Error de autenticación' };
          reply = await send(path);
        }
        if (!reply.ok) throw new ServiceStatusError(reply.status);
        const result = pick(await reply.json());
        if (!result.success) error.value = result.error ?? null;
        return result;
      },
      (caught) => apiFailure(caught, 'Spotify', 'Error en Spotify API'),
    );
  }

  const id = (value: string) => encodeURIComponent(value);

  return {
    loading,
    error,
    isTokenValid,
    authenticate,
    hasClientCredentials,
    searchArtist: (name: string, limit = 1) =>
      call(`/search?${query({ q: name, type: 'artist', limit, offset: 0 })}`, (r) =>
        r?.artists?.items ? { success: true, data: r.artists.items } : { success: false, error: 'No se encontraron artistas' },
      ),
    getArtistTopTracks: (artistId: string, market = 'US') =>
      call(`/artists/${id(artistId)}/top-tracks?${query({ market })}`, (r) => ({ success: true, data: r?.tracks ?? [] })),
    getRelatedArtists: (artistId: string) =>
      call(`/artists/${id(artistId)}/related-artists`, (r) => ({ success: true, data: r?.artists ?? [] })),
    getArtistAlbums: (artistId: string, limit = 50) =>
      call(`/artists/${id(artistId)}/albums?${query({ limit, offset: 0, include_groups: 'album,single,compilation' })}`, (r) => ({
        success: true,
        data: r?.items ?? [],
      })),
    async getAudioFeaturesForTracks(ids: readonly string[]): Promise<ServiceResult> {
      if (ids.length > 100) {
        error.value = 'Máximo 100 track IDs por request';
        return { success: false, error: error.value };
      }
      return call(`/audio-features?${query({ ids: ids.join(',') })}`, (r) => ({
        success: true,
        data: (r?.audio_features ?? []).filter((f: unknown) => f != null),
      }));
    },
  };
}
