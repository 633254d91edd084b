import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { installFakeWeb, type FakeWeb } from '../testing/fakeWeb';

const ADDRESSES: Record<string, string> = {
  musicbrainz_base_url: 'http://127.0.0.1:9/mb',
  lastfm_base_url: 'http://127.0.0.1:9/lastfm',
  spotify_accounts_base_url: 'http://127.0.0.1:9/accounts',
  spotify_api_base_url: 'http://127.0.0.1:9/spotify',
  discogs_base_url: 'http://127.0.0.1:9/discogs',
  musicbrainz_contact: 'tests@example.invalid',
};

let host: FakeHost;
let web: FakeWeb;
let credentials: Map<string, string>;

async function load() {
  vi.resetModules();
  return {
    ...(await import('./useArtistBiography')),
    ...(await import('./useArtistEnrichment')),
    ...(await import('./useSpotify')),
    ...(await import('./useLastFm')),
    ...(await import('./useDiscogs')),
    ...(await import('./useMusicBrainz')),
  };
}

beforeAll(async () => {
  await setLanguage('es');
  await load();
}, 60_000);

beforeEach(() => {
  credentials = new Map();
  host = installFakeHost({
    get_app_setting: ({ key }) => ADDRESSES[key as string] ?? null,
    audiodb_search_artist: () => ({ success: false, error: 'No artists found' }),
  });
  host.host.credentials = {
    get: async (entry) => credentials.get(entry) ?? null,
    set: async (entry, value) => void credentials.set(entry, value),
    delete: async (entry) => void credentials.delete(entry),
    lasting: async () => true,
  };
  web = installFakeWeb();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the biography', () => {
  it('asks each service once per name, cleans TheAudioDB markup and escapes MusicBrainz values', async () => {
    host.handle('audiodb_search_artist', () => ({
      success: true,
      data: [{ strBiographyEN: '<p onclick="x()">Bio <img src="https://i.example/a.png" onerror="alert(1)"><a href="javascript:alert(1)">link</a></p><script>alert(2)</script>', strGenre: 'Rock', strCountry: 'UK' }],
    }));
    web.route('127.0.0.1:9/mb/ws/2/artist', {
      json: { artists: [{ disambiguation: '<b>"odd" & \'band\'</b>', type: 'Group', 'begin-area': { name: 'Leeds' }, 'life-span': { begin: '1990-04', ended: true }, genres: [{ name: 'rock' }, { name: 'indie' }] }] },
    });
    const { useArtistBiography } = await load();
    const { getArtistBiography } = useArtistBiography();
    const first = await getArtistBiography('Band');
    const second = await useArtistBiography().getArtistBiography('Band');
    expect(second).toBe(first);
    expect(host.callsOf('audiodb_search_artist')).toEqual([{ name: 'Band' }]);
    expect(web.requests).toHaveLength(1);
    expect(web.requests[0].query).toBe(`query=${encodeURIComponent('artist:"Band"')}&fmt=json&limit=5`);
    expect(web.requests[0].headers['user-agent']).toBe('SorvantaDesktop/1.0.0 ( tests@example.invalid )');
    expect(first.biography).toBe(
      '<p>Bio <img src="https://i.example/a.png"><a>link</a></p>\n\n' +
        '<div class="artist-metadata-enriched"><p class="artist-type"><span class="type-label">Tipo:</span> <span class="type-value">Grupo</span></p>\n' +
        '<p class="artist-origin"><span class="origin-label">📍 Origen:</span> <span class="origin-value">Leeds, UK</span></p>\n' +
        '<p class="artist-period"><span class="period-label">📅 Activo:</span> <span class="period-value">1990-04 - (finalizado)</span></p></div>\n' +
        '<p class="artist-disambiguation"><em>&lt;b&gt;&quot;odd&quot; &amp; &#39;band&#39;&lt;/b&gt;</em></p>',
    );
    expect(first).toMatchObject({ source: 'TheAudioDB + MusicBrainz', genres: ['Rock', 'rock', 'indie'], country: 'UK', formedYear: '1990', activeYears: '1990', artistType: 'Group' });
  });

  it.each([
    ['still active', { begin: '1990', ended: false }, '1990 - presente', '1990-presente'],
    ['ended with an end', { begin: '1990-01-02', ended: true, end: '2001-05' }, '1990-01-02 - 2001-05', '1990-2001'],
  ])('shows the period of an artist %s', async (_, span, period, years) => {
    web.route('127.0.0.1:9/mb/ws/2/artist', { json: { artists: [{ 'life-span': span }] } });
    const { useArtistBiography } = await load();
    const bio = await useArtistBiography().getArtistBiography('X');
    expect(bio.biography).toContain(`<span class="period-value">${period}</span>`);
    expect(bio.activeYears).toBe(years);
    expect(bio.source).toBe('MusicBrainz');
  });

  it('answers the empty form when no service knows the artist, and MusicBrainz errors carry the status', async () => {
    web.route('127.0.0.1:9/mb/', { status: 503, json: {} });
    const { useArtistBiography } = await load();
    expect(await useArtistBiography().getArtistBiography('Nobody')).toEqual({ biography: null, source: '', genres: [] });
    const { useMusicBrainz } = await import('./useMusicBrainz');
    expect(await useMusicBrainz().searchArtist('x')).toEqual({ success: false, error: 'MusicBrainz API error: 503' });
  });
});

describe('Spotify', () => {
  beforeEach(() => {
    credentials.set('svt_spotify_client_id', 'id');
    credentials.set('svt_spotify_client_secret', 'secret');
    web.route('127.0.0.1:9/accounts/api/token', { json: { access_token: 'tok', expires_in: 3600 } });
  });

  it('asks for exactly one new token after a 401 and fails on the second 401', async () => {
    credentials.set('svt_spotify_token', 'old');
    credentials.set('svt_spotify_token_expires', String(Date.now() + 60_000));
    web.route('127.0.0.1:9/spotify/v1/search', { status: 401, json: {} });
    const { useSpotify } = await load();
    expect(await useSpotify().searchArtist('A', 1)).toEqual({ success: false, error: 'Spotify API error: 401' });
    const tokens = web.to('127.0.0.1:9/accounts');
    expect(tokens).toHaveLength(1);
    expect(tokens[0]).toMatchObject({ method: 'POST', body: 'grant_type=client_credentials' });
    expect(tokens[0].headers.authorization).toBe(`Basic ${btoa('id:secret')}`);
    expect(web.to('127.0.0.1:9/spotify').map((r) => r.headers.authorization)).toEqual(['Bearer old', 'Bearer tok']);
    expect(credentials.get('svt_spotify_token')).toBe('tok');
    expect(Number(credentials.get('svt_spotify_token_expires'))).toBeGreaterThan(Date.now() + 3_500_000);
  });

  it.each([
    ['no stored client credentials', () => credentials.clear(), 'Spotify Client ID o Secret no configurados'],
    ['a refused token request', () => web.route('127.0.0.1:9/accounts/api/token', { status: 400, json: {} }), 'Spotify auth error: 400'],
  ])('answers the token failure with %s', async (_, arrange, text) => {
    arrange();
    const { useSpotify } = await load();
    expect(await useSpotify().getArtistTopTracks('x')).toEqual({ success: false, error: text });
    expect(web.to('127.0.0.1:9/spotify')).toEqual([]);
  });

  it('refuses more than 100 audio-feature ids without a request', async () => {
    const { useSpotify } = await load();
    const ids = Array.from({ length: 101 }, (_, i) => `t${i}`);
    expect(await useSpotify().getAudioFeaturesForTracks(ids)).toEqual({ success: false, error: 'Máximo 100 track IDs por request' });
    expect(web.requests).toEqual([]);
  });
});

describe('Last.fm and Discogs', () => {
  it('sends nothing to Last.fm without a key', async () => {
    const { useLastFm } = await load();
    expect(await useLastFm().getArtistInfo('A')).toEqual({ success: false, error: 'Last.fm API key no configurada' });
    expect(web.requests).toEqual([]);
  });

  it.each([
    ['an error member with a message', { json: { error: 6, message: 'The artist you supplied could not be found' } }, 'The artist you supplied could not be found'],
    ['an error member without a message', { json: { error: 29 } }, 'Last.fm API error: 29'],
    ['an error status', { status: 500, json: {} }, 'Last.fm API error: 500'],
    ['no similar artists', { json: { similarartists: {} } }, 'No se encontraron artistas similares'],
  ])('answers Last.fm %s as a failure', async (_, reply, text) => {
    credentials.set('svt_lastfm_api_key', 'k');
    credentials.set('svt_lastfm_shared_secret', 'never-sent');
    web.route('127.0.0.1:9/lastfm/2.0/', reply);
    const { useLastFm } = await load();
    expect(await useLastFm().getArtistSimilar('A B', 10)).toEqual({ success: false, error: text });
    expect(web.requests[0].query).toBe('method=artist.getSimilar&api_key=k&format=json&artist=A%20B&limit=10');
  });

  it('name each request\'s User-Agent to the desktop window for exactly its address', async () => {
    const named: [string, string][] = [];
    window.__SORVANTA_REQUEST_AGENT__ = (address, agent) => void named.push([address, agent]);
    try {
      web.route('127.0.0.1:9/discogs/database/search', { json: { results: [] } });
      web.route('127.0.0.1:9/mb/ws/2/artist', { json: { artists: [] } });
      const { useDiscogs, useMusicBrainz } = await load();
      await useDiscogs().searchArtist('Ébano & "Élan"');
      await useMusicBrainz().searchArtist('Ébano & "Élan"');
      expect(named).toEqual([
        [new URL(web.requests[0].url).href, 'SorvantaDesktop/1.0.0'],
        [new URL(web.requests[1].url).href, 'SorvantaDesktop/1.0.0 ( tests@example.invalid )'],
      ]);
      expect(named[1][0]).toMatch(/^http:\/\/127\.0\.0\.1:9\/mb\/ws\/2\/artist\?query=artist%3A%22%C3%89bano/);
    } finally {
      delete window.__SORVANTA_REQUEST_AGENT__;
    }
  });

  it('sends the consumer key only when stored, and never the secret', async () => {
    web.route('127.0.0.1:9/discogs/database/search', { json: { results: [] } });
    const { useDiscogs } = await load();
    await useDiscogs().searchArtist('A');
    credentials.set('svt_discogs_consumer_key', 'ck');
    credentials.set('svt_discogs_consumer_secret', 'cs');
    await useDiscogs().searchArtist('A');
    const [without, withKey] = web.requests;
    expect(without.headers['x-discogs-consumer-key']).toBeUndefined();
    expect(withKey.headers).toMatchObject({ 'x-discogs-consumer-key': 'ck', 'user-agent': 'SorvantaDesktop/1.0.0', accept: 'application/json' });
    expect(JSON.stringify(withKey)).not.toContain('cs"');
    expect(without.query).toBe('q=A&type=artist&page=1&per_page=10');
  });
});

describe('the merged record and the lists', () => {
  it('rebuilds a merged record asked for again after more than an hour', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    web.route('127.0.0.1:9/discogs/database/search', { json: { results: [{ id: 7, images: [{ type: 'primary', uri: 'https://d/p.jpg' }] }] } });
    const { useArtistEnrichment } = await load();
    const { enrichArtistData } = useArtistEnrichment();
    const first = await enrichArtistData('A');
    expect(first).toMatchObject({ discogsId: '7', sources: ['Discogs'], images: { profile: 'https://d/p.jpg' } });
    await enrichArtistData('A');
    expect(web.to('127.0.0.1:9/discogs')).toHaveLength(1);
    vi.setSystemTime(Date.now() + 3600 * 1000 + 1);
    await enrichArtistData('A');
    expect(web.to('127.0.0.1:9/discogs')).toHaveLength(2);
  });

  it('lists an album found on Discogs and Spotify once, marked both, newest first', async () => {
    credentials.set('svt_spotify_client_id', 'id');
    credentials.set('svt_spotify_client_secret', 'secret');
    web.route('127.0.0.1:9/accounts/api/token', { json: { access_token: 'tok', expires_in: 3600 } });
    web.route('127.0.0.1:9/discogs/artists/7/releases', {
      json: { releases: [{ title: 'Same', year: 2001, format: 'CD, Album', label: 'L' }, { title: 'Old EP', year: 1995, format: 'Vinyl, EP' }, { title: '' }] },
    });
    web.route('127.0.0.1:9/spotify/v1/artists/s1/albums', {
      json: { items: [{ name: 'same', release_date: '2001-06-01', album_type: 'album', images: [{ url: 'https://s/c.jpg' }] }, { name: 'New', release_date: '2010', album_type: 'single' }] },
    });
    const { useArtistEnrichment } = await load();
    const list = await useArtistEnrichment().getCompleteDiscography('A', '7', 's1');
    expect(list.map((d) => [d.title, d.year, d.type, d.source])).toEqual([
      ['New', 2010, 'single', 'spotify'],
      ['Same', 2001, 'album', 'both'],
      ['Old EP', 1995, 'EP', 'discogs'],
    ]);
    expect(list[1].coverUrl).toBe('https://s/c.jpg');
    expect(web.to('127.0.0.1:9/discogs')[0].query).toBe('page=1&per_page=100&sort=year&sort_order=desc');
  });

  it('merges similar artists by lower-cased name, both first', async () => {
    credentials.set('svt_lastfm_api_key', 'k');
    credentials.set('svt_spotify_client_id', 'id');
    credentials.set('svt_spotify_client_secret', 'secret');
    web.route('127.0.0.1:9/accounts/api/token', { json: { access_token: 'tok', expires_in: 3600 } });
    web.route('127.0.0.1:9/spotify/v1/artists/s1/related-artists', { json: { artists: [{ name: 'Only Spotify', images: [] }, { name: 'Shared', images: [] }] } });
    web.route('127.0.0.1:9/lastfm/2.0/', {
      json: { similarartists: { artist: [{ name: 'shared', mbid: 'm1', image: [{ size: 'large', '#text': 'https://l/s.jpg' }] }, { name: 'Only Last', mbid: 'm2' }] } },
    });
    const { useArtistEnrichment } = await load();
    const list = await useArtistEnrichment().getSimilarArtists('A', 's1');
    expect(list).toEqual([
      { name: 'Shared', imageUrl: 'https://l/s.jpg', mbid: 'm1', source: 'both' },
      { name: 'Only Spotify', imageUrl: undefined, source: 'spotify' },
      { name: 'Only Last', imageUrl: undefined, mbid: 'm2', source: 'lastfm' },
    ]);
  });
});
