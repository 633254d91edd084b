// One merged record per artist from the biography, Last.fm, Spotify and
// Discogs, kept for an hour; and the artist page's lists: top tracks, similar
// artists and the complete discography.
import { messageCatalog } from '../i18n';
import { serviceState } from '../utils/serviceRequest';
import { useArtistBiography } from './useArtistBiography';
import { useDiscogs } from './useDiscogs';
import { useLastFm } from './useLastFm';
import { useSpotify } from './useSpotify';

export const MERGED_RECORD_LIFETIME_MS = 3600 * 1000;

export interface MergedArtist {
  name: string;
  biography: string | null;
  country?: string;
  formedYear?: string;
  origin?: string;
  artistType?: string;
  activeYears?: string;
  genres: string[];
  listeners?: number;
  playcount?: number;
  followers?: number;
  popularity?: number;
  spotifyGenres?: string[];
  images?: { thumb?: string; profile?: string };
  sources: string[];
  spotifyId?: string;
  discogsId?: string;
  error?: string;
}

export interface TopTrack {
  name: string;
  album?: string;
  popularity?: number;
  duration?: number;
  previewUrl?: string;
  audioFeatures?: { bpm?: number; energy?: number; danceability?: number };
  listeners?: number;
}

export interface SimilarArtist {
  name: string;
  imageUrl?: string;
  mbid?: string;
  source: 'both' | 'spotify' | 'lastfm';
}

export interface DiscographyEntry {
  title: string;
  year?: number;
  type: 'album' | 'single' | 'EP' | 'compilation' | 'other';
  label?: string;
  format?: string;
  coverUrl?: string;
  source: 'discogs' | 'spotify' | 'both';
}

const merged = new Map<string, { record: MergedArtist; at: number }>();
const text = (key: string) => messageCatalog.i18n.global.t(key) as string;
const toInt = (value: unknown) => {
  const n = parseInt(String(value ?? ''), 10);
  return Number.isFinite(n) ? n : undefined;
};

export function forgetMergedArtists(): void {
  merged.clear();
}

export function discogsType(formats: unknown): DiscographyEntry['type'] {
  const joined = (Array.isArray(formats) ? formats : [formats]).filter((f) => typeof f === 'string').join(' ').toLowerCase();
  if (joined.includes('album')) return 'album';
  if (joined.includes('single')) return 'single';
  if (joined.includes('ep')) return 'EP';
  if (joined.includes('compilation')) return 'compilation';
  return 'other';
}

function lastFmImage(images: unknown, sizes: string[]): string | undefined {
  if (!Array.isArray(images)) return undefined;
  return images.find((i) => sizes.includes(i?.size))?.['#text'] || undefined;
}

export function useArtistEnrichment() {
  const biography = useArtistBiography();
  const lastFm = useLastFm();
  const spotify = useSpotify();
  const discogs = useDiscogs();
  const { loading, error, run } = serviceState();

  // Spotify is asked when a token is held or can be obtained from stored client credentials.
  async function spotifyUsable(): Promise<boolean> {
    return (await spotify.isTokenValid()) || (await spotify.hasClientCredentials());
  }

  async function enrichArtistData(name: string): Promise<MergedArtist> {
    const known = merged.get(name);
    if (known && Date.now() - known.at < MERGED_RECORD_LIFETIME_MS) return known.record;
    return run<MergedArtist>(
      async () => {
        const [hasLastFm, useSpotifyNow] = await Promise.all([lastFm.hasApiKey(), spotifyUsable()]);
        const [bio, info, found, dg] = await Promise.all([
          biography.getArtistBiography(name),
          hasLastFm ? lastFm.getArtistInfo(name) : Promise.resolve(null),
          useSpotifyNow ? spotify.searchArtist(name, 1) : Promise.resolve(null),
          discogs.searchArtist(name),
        ]);
        const sources = new Set<string>();
        const record: MergedArtist = {
          name,
          biography: bio.biography,
          country: bio.country,
          formedYear: bio.formedYear,
          origin: bio.originLocation,
          artistType: bio.artistType,
          activeYears: bio.activeYears,
          genres: bio.genres,
          sources: [],
        };
        for (const source of bio.source ? bio.source.split(' + ') : []) sources.add(source);
        let lastFmThumb: string | undefined;
        let lastFmProfile: string | undefined;
        if (info?.success && info.data) {
          record.listeners = toInt(info.data.stats?.listeners);
          record.playcount = toInt(info.data.stats?.playcount);
          lastFmProfile = lastFmImage(info.data.image, ['extralarge', 'large']);
          lastFmThumb = lastFmImage(info.data.image, ['medium', 'small']);
          sources.add('Last.fm');
        }
        let spotifyImages: any[] = [];
        const artist = found?.success && Array.isArray(found.data) ? found.data[0] : undefined;
        if (artist) {
          record.spotifyId = artist.id;
          record.followers = artist.followers?.total;
          record.popularity = artist.popularity;
          record.spotifyGenres = artist.genres;
          spotifyImages = Array.isArray(artist.images) ? artist.images : [];
          sources.add('Spotify');
        }
        let discogsImages: any[] = [];
        const result = dg.success ? dg.data?.results?.[0] : undefined;
        if (result) {
          record.discogsId = result.id != null ? String(result.id) : undefined;
          discogsImages = Array.isArray(result.images) ? result.images : [];
          sources.add('Discogs');
        }
        record.images = {
          thumb: spotifyImages.at(-1)?.url || lastFmThumb || discogsImages.find((i) => i?.type === 'secondary')?.uri,
          profile: spotifyImages[0]?.url || lastFmProfile || discogsImages.find((i) => i?.type === 'primary')?.uri,
        };
        record.sources = [...sources];
        merged.set(name, { record, at: Date.now() });
        return record;
      },
      (caught) => {
        const failure = (caught instanceof Error && caught.message) || text('audioDbSearch.errors.enrichArtist');
        return { name, biography: null, genres: [], sources: [], error: failure };
      },
    );
  }

  async function getArtistTopTracks(name: string, spotifyId?: string): Promise<TopTrack[]> {
    try {
      if (spotifyId && (await spotifyUsable())) {
        const top = await spotify.getArtistTopTracks(spotifyId, 'US');
        if (top.success) {
          const tracks: any[] = top.data ?? [];
          const ids = tracks.slice(0, 5).map((t) => t.id).filter(Boolean);
          const features = ids.length ? await spotify.getAudioFeaturesForTracks(ids) : { success: false };
          const list: any[] = features.success ? (features as { data: any[] }).data : [];
          return tracks.map((t, n) => ({
            name: t.name,
            album: t.album?.name,
            popularity: t.popularity,
            duration: t.duration_ms,
            ...(t.preview_url ? { previewUrl: t.preview_url } : {}),
            ...(list[n] ? { audioFeatures: { bpm: list[n].tempo, energy: list[n].energy, danceability: list[n].danceability } } : {}),
          }));
        }
      }
      if (await lastFm.hasApiKey()) {
        const top = await lastFm.getArtistTopTracks(name, 10);
        if (top.success)
          return (top.data as any[]).map((t) => ({ name: t.name, album: t.album?.title, listeners: toInt(t.listeners), duration: toInt(t.duration) }));
      }
      return [];
    } catch (caught) {
      error.value = (caught instanceof Error && caught.message) || text('audioDbSearch.errors.topTracks');
      return [];
    }
  }

  async function getSimilarArtists(name: string, spotifyId?: string): Promise<SimilarArtist[]> {
    try {
      const byName = new Map<string, SimilarArtist>();
      if (spotifyId && (await spotifyUsable())) {
        const related = await spotify.getRelatedArtists(spotifyId);
        if (related.success)
          for (const a of (related.data as any[]).slice(0, 10))
            byName.set(String(a.name).toLowerCase(), { name: a.name, imageUrl: a.images?.[0]?.url, source: 'spotify' });
      }
      if (await lastFm.hasApiKey()) {
        const similar = await lastFm.getArtistSimilar(name, 10);
        if (similar.success)
          for (const a of (similar.data as any[]).slice(0, 10)) {
            const key = String(a.name).toLowerCase();
            const image = lastFmImage(a.image, ['large', 'medium']);
            const known = byName.get(key);
            if (known) {
              known.source = 'both';
              known.mbid = a.mbid;
              if (!known.imageUrl) known.imageUrl = image;
            } else byName.set(key, { name: a.name, imageUrl: image, mbid: a.mbid, source: 'lastfm' });
          }
      }
      const rank = { both: 0, spotify: 1, lastfm: 2 } as const;
      return [...byName.values()].sort((a, b) => rank[a.source] - rank[b.source]).slice(0, 10);
    } catch (caught) {
      error.value = (caught instanceof Error && caught.message) || text('audioDbSearch.errors.similarArtists');
      return [];
    }
  }

  async function getCompleteDiscography(name: string, discogsId?: string, spotifyId?: string): Promise<DiscographyEntry[]> {
    void name;
    try {
      const byKey = new Map<string, DiscographyEntry>();
      const keyOf = (title: string, year?: number) => `${title.toLowerCase()}-${year ?? 'unknown'}`;
      if (discogsId) {
        const releases = await discogs.getArtistReleases(discogsId, 1, 100);
        if (releases.success)
          for (const r of releases.data.releases as any[]) {
            if (!r?.title) continue;
            const year = toInt(r.year);
            const formats = Array.isArray(r.format) ? r.format : typeof r.format === 'string' ? r.format.split(/,\s*/) : [];
            byKey.set(keyOf(r.title, year), {
              title: r.title,
              year,
              type: discogsType(formats),
              label: Array.isArray(r.label) ? r.label[0] : r.label,
              format: Array.isArray(r.format) ? r.format.join(', ') : r.format,
              coverUrl: r.images?.[0]?.uri ?? r.thumb,
              source: 'discogs',
            });
          }
      }
      if (spotifyId && (await spotifyUsable())) {
        const albums = await spotify.getArtistAlbums(spotifyId, 50);
        if (albums.success)
          for (const a of albums.data as any[]) {
            const year = toInt(String(a.release_date ?? '').slice(0, 4));
            const key = keyOf(String(a.name ?? ''), year);
            const known = byKey.get(key);
            if (known) {
              known.source = 'both';
              known.coverUrl ??= a.images?.[0]?.url;
              known.label ??= a.label;
            } else {
              const type = a.album_type === 'album' || a.album_type === 'single' || a.album_type === 'compilation' ? a.album_type : 'other';
              byKey.set(key, { title: a.name, year, type, label: a.label, coverUrl: a.images?.[0]?.url, source: 'spotify' });
            }
          }
      }
      return [...byKey.values()].sort((a, b) => (b.year ?? 0) - (a.year ?? 0));
    } catch (caught) {
      error.value = (caught instanceof Error && caught.message) || text('audioDbSearch.errors.discography');
      return [];
    }
  }

  return { loading, error, enrichArtistData, getArtistTopTracks, getSimilarArtists, getCompleteDiscography };
}
