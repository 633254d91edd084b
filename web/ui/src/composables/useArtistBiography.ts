// An artist's biography composed from TheAudioDB (cleaned markup) and the
// MusicBrainz web service (values escaped into fixed templates). Answers are
// kept for the page's life; failures are not.
import { sanitizeHtml } from '../utils/sanitizeHtml';
import { serviceState } from '../utils/serviceRequest';
import { useAudioDbSearch } from './useAudioDbSearch';
import { useMusicBrainz } from './useMusicBrainz';

export interface ArtistBiography {
  biography: string | null;
  source: string;
  genres: string[];
  country?: string;
  formedYear?: string;
  formedIn?: string;
  currentCountry?: string;
  artistType?: string;
  activeYears?: string;
  originLocation?: string;
  error?: string;
}

const TYPE_NAMES: Record<string, string> = { Group: 'Grupo', Person: 'Solista', Orchestra: 'Orquesta', Character: 'Personaje' };

const cache = new Map<string, ArtistBiography>();

export function escapeMarkup(value: unknown): string {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const yearOf = (date: string) => date.split('-')[0];

function compose(audioDb: any, mb: any): ArtistBiography {
  const blocks: string[] = [];
  const sources: string[] = [];
  const genres: string[] = [];
  const out: ArtistBiography = { biography: null, source: '', genres: [] };

  if (audioDb) {
    const text = audioDb.strBiographyES || audioDb.strBiographyEN;
    if (text) {
      blocks.push(sanitizeHtml(text));
      sources.push('TheAudioDB');
    }
    if (audioDb.strGenre) genres.push(audioDb.strGenre);
    if (audioDb.strCountry) out.country = audioDb.strCountry;
    if (audioDb.intFormedYear) out.formedYear = String(audioDb.intFormedYear);
  }

  if (mb) {
    const mbBlocks: string[] = [];
    const lines: string[] = [];
    if (mb['begin-area']?.name) out.formedIn = mb['begin-area'].name;
    if (mb.area?.name) out.currentCountry = mb.area.name;
    if (mb.country && !out.country) out.country = mb.country;
    if (mb.type) {
      out.artistType = mb.type;
      const shown = TYPE_NAMES[mb.type] ?? mb.type;
      lines.push(`<p class="artist-type"><span class="type-label">Tipo:</span> <span class="type-value">${escapeMarkup(shown)}</span></p>`);
    }
    if (out.formedIn || out.country) {
      out.originLocation = [out.formedIn, out.country].filter(Boolean).join(', ');
      lines.push(`<p class="artist-origin"><span class="origin-label">📍 Origen:</span> <span class="origin-value">${escapeMarkup(out.originLocation)}</span></p>`);
    }
    const span = mb['life-span'];
    if (span?.begin) {
      const begin = String(span.begin);
      let period: string;
      if (span.ended && span.end) {
        period = `${begin} - ${span.end}`;
        out.activeYears = `${yearOf(begin)}-${yearOf(String(span.end))}`;
      } else if (span.ended) {
        period = `${begin} - (finalizado)`;
        out.activeYears = yearOf(begin);
      } else {
        period = `${begin} - presente`;
        out.activeYears = `${yearOf(begin)}-presente`;
      }
      lines.push(`<p class="artist-period"><span class="period-label">📅 Activo:</span> <span class="period-value">${escapeMarkup(period)}</span></p>`);
      if (!out.formedYear) out.formedYear = yearOf(begin);
    }
    for (const genre of (mb.genres ?? []).slice(0, 5)) if (genre?.name) genres.push(genre.name);
    if (lines.length > 0) mbBlocks.push(`<div class="artist-metadata-enriched">${lines.join('\n')}</div>`);
    if (mb.disambiguation) mbBlocks.push(`<p class="artist-disambiguation"><em>${escapeMarkup(mb.disambiguation)}</em></p>`);
    if (mbBlocks.length > 0) {
      blocks.push(mbBlocks.join('\n'));
      sources.push('MusicBrainz');
    }
  }

  if (blocks.length > 0) {
    out.biography = blocks.join('\n\n');
    out.source = sources.join(' + ');
    out.genres = [...new Set(genres)];
  } else {
    // Without a biography the other fields go too: only the empty form is answered.
    return { biography: null, source: '', genres: [] };
  }
  return out;
}

export function forgetArtistBiographies(): void {
  cache.clear();
}

export function useArtistBiography() {
  const audioDb = useAudioDbSearch();
  const musicBrainz = useMusicBrainz();
  const { loading, error, run } = serviceState();

  async function getArtistBiography(name: string): Promise<ArtistBiography> {
    const known = cache.get(name);
    if (known) return known;
    return run<ArtistBiography>(
      async () => {
        const [fromAudioDb, fromMb] = await Promise.all([audioDb.searchArtist(name), musicBrainz.searchArtist(name)]);
        const audioDbArtist = fromAudioDb.success && Array.isArray(fromAudioDb.data) ? fromAudioDb.data[0] : undefined;
        const mbArtist = fromMb.success && Array.isArray(fromMb.data) ? fromMb.data[0] : undefined;
        const answer = compose(audioDbArtist, mbArtist);
        cache.set(name, answer);
        return answer;
      },
      (caught) => {
        const text = (caught instanceof Error && caught.message) || 'Error obteniendo biografía del artista';
        return { biography: null, source: '', genres: [], error: text };
      },
    );
  }

  return { loading, error, getArtistBiography };
}
