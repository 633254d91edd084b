import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { installFakeWeb, type FakeWeb } from '../testing/fakeWeb';
import { track } from '../testing/fixtures';
import type { LibraryTrack } from '../types/library';

// Loopback addresses the tests give every service; `fetch` is stubbed, so none is reached.
const ADDRESSES: Record<string, string> = {
  acoustid_base_url: 'http://127.0.0.1:9/acoustid',
  musicbrainz_base_url: 'http://127.0.0.1:9/mb',
  coverartarchive_base_url: 'http://127.0.0.1:9/caa',
};
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);

let host: FakeHost;
let web: FakeWeb;
let credentials: Map<string, string>;

async function load() {
  vi.resetModules();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const module = await import('./useMetadataEnrichment');
  const { useTracksStore } = await import('../stores/tracks');
  // An earlier test's store may still write its debounced local copy: the new store
  // starts from an empty one all the same.
  localStorage.clear();
  const tracks = useTracksStore();
  const caches = (await import('../stores/metadataCache')).useMetadataCacheStore();
  return { ...module, enrichment: module.useMetadataEnrichment(), tracks, caches };
}

function release(id: string, group: string, fields: Record<string, unknown> = {}) {
  return { id, title: `Release ${id}`, 'release-group': { id: group, title: `Group ${group}`, 'primary-type': 'Album' }, ...fields };
}

function recording(releases: unknown[], fields: Record<string, unknown> = {}) {
  return {
    id: 'rec-1',
    title: 'Found Title',
    'artist-credit': [{ name: 'Credit', artist: { id: 'art-1', name: 'Found Artist' } }],
    releases,
    genres: [{ name: 'rock' }],
    tags: [{ name: 'indie', count: 2 }, { name: 'zero', count: 0 }],
    ...fields,
  };
}

function acoustid(score: number, recordings: unknown[] = [{ id: 'rec-1' }]) {
  return { status: 'ok', results: [{ id: 'a', score: 0.1, recordings: [] }, { id: 'b', score, recordings }] };
}

function routeServices(score: number, rec: unknown, cover = true) {
  web.route('127.0.0.1:9/acoustid/v2/lookup', { json: acoustid(score) });
  web.route('127.0.0.1:9/mb/ws/2/recording/rec-1', { json: rec });
  web.route('127.0.0.1:9/mb/ws/2/artist/art-1', {
    json: { disambiguation: 'a band', genres: [{ name: 'rock' }, { name: 'pop' }], tags: [] },
  });
  if (cover)
    web.route('127.0.0.1:9/caa/release-group/', {
      json: { images: [{ front: false, approved: true, image: 'http://127.0.0.1:9/img/back.png' }, { front: true, approved: true, thumbnails: { '500': 'http://127.0.0.1:9/img/front.png' } }] },
    });
  web.route('127.0.0.1:9/img/', { body: PNG, type: 'image/png' });
}

// The first fresh import compiles the module graph; later ones reuse it.
beforeAll(async () => void (await import('./useMetadataEnrichment')), 60_000);

const FP = { fingerprint: 'AQAA+fp', duration: 183.7 };

beforeEach(() => {
  localStorage.clear();
  credentials = new Map([['svt_acoustid_key', ' key&1 ']]);
  host = installFakeHost({
    get_app_setting: ({ key }) => ADDRESSES[key as string] ?? null,
    generate_fingerprint: () => FP,
    db_lookup_track_by_fingerprint: () => null,
    db_save_enriched_track: () => null,
    db_save_cover_dedup: () => 'hash-1',
    db_assign_cover_to_track: () => null,
    save_cover: () => null,
    save_fingerprints: () => null,
    extract_cover_art: () => null,
    db_batch_get_covers_by_sha256: () => ({}),
    mb_oauth_open: () => null,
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

describe('the score rule', () => {
  it.each([
    [0.95, 1, true],
    [0.92, 0, true],
    [0.95, 3, false],
    [0.91, 1, false],
    [1, 2, false],
  ])('score %s with %s album options applies at once: %s', async (score, options, expected) => {
    const { appliesAtOnce } = await load();
    const albumOptions = Array.from({ length: options }, (_, i) => ({ releaseGroupId: `g${i}`, title: '', releaseIds: [] }));
    expect(appliesAtOnce(score, { albumOptions })).toBe(expected);
  });
});

describe('mapping a recording', () => {
  it('offers at most 12 album options, one per release group, with all of its releases', async () => {
    const { mapRecording } = await load();
    const releases = Array.from({ length: 15 }, (_, i) => release(`r${i}`, `g${i}`, { date: `20${10 + i}-01-01` }));
    releases.splice(1, 0, release('r0b', 'g0'));
    const info = mapRecording(recording(releases));
    expect(info.albumOptions).toHaveLength(12);
    expect(info.albumOptions[0]).toEqual({ releaseGroupId: 'g0', title: 'Group g0', releaseType: 'Album', year: 2010, releaseIds: ['r0', 'r0b'] });
    expect(info).toMatchObject({ releaseGroupId: 'g0', releaseIds: ['r0', 'r0b'], album: 'Group g0', year: 2010, artist: 'Found Artist', mbArtistId: 'art-1', genres: ['rock', 'indie'] });
  });

  it.each([
    ['a release in 1899', { date: '1899-05-01' }, null],
    ['a release without date takes its group date', { 'release-group': { id: 'g', 'first-release-date': '1975' } }, 1975],
    ['a date that does not start with a year', { date: 'unknown' }, null],
  ])('%s', async (_, fields, year) => {
    const { mapRecording } = await load();
    const info = mapRecording(recording([{ ...release('r', 'g'), ...fields }]));
    expect(info.albumOptions[0]?.year ?? null).toBe(year);
    expect(info.year).toBe(year);
  });

  it('falls back to the AcoustID shape for artist and album', async () => {
    const { mapRecording } = await load();
    const info = mapRecording({ id: 'x', title: 'T', artists: [{ name: 'AcoustID Artist' }], releasegroups: [{ title: 'AG' }] });
    expect(info).toMatchObject({ title: 'T', artist: 'AcoustID Artist', album: 'AG', releaseGroupId: null, releaseIds: [] });
  });
});

describe('picking a cover image', () => {
  it.each([
    ['front and approved first', [{ front: true, image: 'f' }, { front: true, approved: true, image: 'fa' }], 'fa'],
    ['then any front', [{ approved: true, image: 'a' }, { front: true, image: 'f' }], 'f'],
    ['then approved', [{ image: 'x' }, { approved: true, image: 'a' }], 'a'],
    ['then the first', [{ image: 'x' }, { image: 'y' }], 'x'],
    ['thumbnail 500 before large', [{ front: true, thumbnails: { large: 'L', '500': 'F' }, image: 'i' }], 'F'],
    ['large before 1200', [{ front: true, thumbnails: { '1200': 'T', large: 'L' } }], 'L'],
    ['small as last thumbnail', [{ front: true, thumbnails: { small: 'S' }, image: 'i' }], 'S'],
    ['no images', [], null],
  ])('%s', async (_, images, expected) => {
    const { pickCoverImage } = await load();
    expect(pickCoverImage({ images })).toBe(expected);
  });
});

describe('identifying a track', () => {
  const subject = (fields: Partial<LibraryTrack> = {}): LibraryTrack =>
    track('t1', { title: 'Old', artist: 'Old Artist', album: null, ...fields });

  it('applies a confident single-album result at once, with its cover, and stores it natively', async () => {
    routeServices(0.95, recording([release('r1', 'g1', { date: '2001-02-03', country: 'GB', 'label-info': [{ label: { name: 'Lab' } }] })]));
    credentials.set('svt_mb_token', JSON.stringify({ access_token: 'tok' }));
    // The desktop window's hook is told the agent of every MusicBrainz request, and of no other.
    const named = new Map<string, string>();
    window.__SORVANTA_REQUEST_AGENT__ = (address, agent) => void named.set(address, agent);
    const { enrichment, tracks, caches } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]).finally(() => delete window.__SORVANTA_REQUEST_AGENT__);
    expect(named).toEqual(new Map(web.to('127.0.0.1:9/mb').map((r) => [new URL(r.url).href, 'Sorvanta/1.0 (dravik)'])));

    expect(enrichment.enrichmentError.value).toBe('');
    expect(tracks.tracks[0]).toMatchObject({
      title: 'Found Title', artist: 'Found Artist', album: 'Group g1', year: 2001, genre: 'rock',
      genres: ['rock', 'indie', 'pop'], mbRecordingId: 'rec-1', mbArtistId: 'art-1', mbReleaseGroupId: 'g1',
      country: 'GB', label: 'Lab', artistBio: 'a band', isCachedInDB: false,
    });
    expect(caches.coverArtCache.t1).toBe('data:image/png;base64,iVBORw==');
    expect(caches.fingerprintCache.t1).toBe('AQAA+fp');
    expect(host.callsOf('save_cover')).toEqual([{ trackId: 't1', dataUri: 'data:image/png;base64,iVBORw==' }]);
    expect(enrichment.lookupCache.value.t1).toBeUndefined();

    const [lookup] = web.to('127.0.0.1:9/acoustid');
    expect(lookup.query).toBe('client=key%261&duration=183&fingerprint=AQAA%2Bfp&meta=recordings+releasegroups');
    const mb = web.to('127.0.0.1:9/mb');
    expect(mb[0].query).toBe('inc=artists+releases+release-groups+tags+genres&fmt=json');
    for (const request of mb) {
      expect(request.headers['user-agent']).toBe('Sorvanta/1.0 (dravik)');
      expect(request.headers.authorization).toBe('Bearer tok');
    }
    const [saved] = host.callsOf('db_save_enriched_track');
    expect(saved.track).toMatchObject({ fingerprint: 'AQAA+fp', sha256: 't1sha', track_id: 't1', album: 'Group g1', cover_art_url: 'http://127.0.0.1:9/img/front.png', source_path: '/m/a/t1.mp3' });
    expect(saved.track).not.toHaveProperty('cover_art_data');
    expect(host.callsOf('db_assign_cover_to_track')).toEqual([{ fingerprint: 'AQAA+fp', coverHash: 'hash-1' }]);
    // The store and the track's cover share one download, and each address setting is read once.
    expect(web.to('127.0.0.1:9/img/')).toHaveLength(1);
    expect(mb.length).toBeGreaterThan(1);
    const reads = host.callsOf('get_app_setting').map((c) => c.key).filter((k) => String(k).endsWith('_base_url'));
    expect(reads.sort()).toEqual(['acoustid_base_url', 'coverartarchive_base_url', 'musicbrainz_base_url']);
  });

  it.each([
    ['a high score with three albums', 0.95, ['g1', 'g2', 'g3']],
    ['a low score with one album', 0.91, ['g1']],
  ])('keeps %s for the user to choose', async (_, score, groups) => {
    routeServices(score, recording(groups.map((g, i) => release(`r${i}`, g))));
    const { enrichment, tracks } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(tracks.tracks[0].title).toBe('Old');
    const pending = enrichment.lookupCache.value.t1;
    expect(pending).toMatchObject({ score, title: 'Found Title' });
    expect(pending.albumOptions.map((o) => o.releaseGroupId)).toEqual(groups);
    expect(web.to('127.0.0.1:9/mb/ws/2/recording/rec-1')[0].headers.authorization).toBeUndefined();
  });

  it.each([
    ['keeps the cover the result already has', true, 'data:image/png;base64,iVBORw==', 1],
    ['fetches the chosen album cover when the result has none', false, 'data:image/png;base64,iVBORw==', 1],
  ])('choosing an album %s', async (_, withCover, cover) => {
    routeServices(0.95, recording([release('r1', 'g1'), release('r2', 'g2'), release('r3', 'g3')]), withCover);
    if (!withCover)
      web.route('127.0.0.1:9/caa/release-group/g2', { json: { images: [{ front: true, image: 'http://127.0.0.1:9/img/g2.png' }] } });
    const { enrichment, tracks, caches } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    const option = enrichment.lookupCache.value.t1.albumOptions[1];
    const before = web.to('127.0.0.1:9/caa/release-group/g2').length;
    await enrichment.applyLookup('t1', option);
    expect(tracks.tracks[0]).toMatchObject({ album: 'Group g2', mbReleaseGroupId: 'g2' });
    expect(caches.coverArtCache.t1).toBe(cover);
    expect(web.to('127.0.0.1:9/caa/release-group/g2').length - before).toBe(withCover ? 0 : 1);
    expect(enrichment.lookupCache.value.t1).toBeUndefined();
  });

  it('applies a record of the native cache with score 1 and makes no web request', async () => {
    host.handle('db_lookup_track_by_fingerprint', () => ({ fingerprint: 'AQAA+fp', title: 'Cached', album: '', genres: null, cover_art_url: 'data:image/png;base64,AA==' }));
    const { enrichment, tracks, caches } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(tracks.tracks[0]).toMatchObject({ title: 'Cached', artist: 'Old Artist', album: null, isCachedInDB: true });
    expect(caches.coverArtCache.t1).toBe('data:image/png;base64,AA==');
    expect(web.requests).toEqual([]);
  });

  it.each([
    ['a kept fingerprint and the length fpcalc measured: no fpcalc run', 'AQAA+kept', 199, 201.9, 0, 'AQAA%2Bkept', 199],
    ['a kept fingerprint and the track\'s duration: no fpcalc run', 'AQAA+kept', undefined, 201.9, 0, 'AQAA%2Bkept', 201],
    ['a kept fingerprint without a duration: fpcalc runs', 'AQAA+kept', undefined, undefined, 1, 'AQAA%2Bfp', 183],
    ['no kept fingerprint: fpcalc runs', undefined, undefined, 201.9, 1, 'AQAA%2Bfp', 183],
  ])('identifies with %s', async (_, kept, measured, duration, runs, sent, seconds) => {
    routeServices(0.95, recording([release('r1', 'g1')]));
    const { enrichment, tracks, caches } = await load();
    tracks.addTracks([subject({ duration })]);
    if (kept) caches.fingerprintCache.t1 = kept;
    if (measured) caches.fingerprintDurations.set('t1', measured);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(host.callsOf('generate_fingerprint')).toHaveLength(runs);
    expect(web.to('127.0.0.1:9/acoustid')[0].query).toBe(
      `client=key%261&duration=${seconds}&fingerprint=${sent}&meta=recordings+releasegroups`,
    );
    expect(tracks.tracks[0].title).toBe('Found Title');
  });

  it('goes online past a cached record that holds only a fingerprint, keeping the track\'s tags', async () => {
    // What the start-up's migration of the fingerprint file stores for a track never identified.
    host.handle('db_lookup_track_by_fingerprint', () => ({ fingerprint: 'AQAA+fp', track_id: 't1', title: '', artist: '', genres: [] }));
    routeServices(0.91, recording([release('r1', 'g1')]));
    const { enrichment, tracks } = await load();
    tracks.addTracks([subject({ year: 1990, genres: ['jazz'] })]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(web.to('127.0.0.1:9/acoustid')).toHaveLength(1);
    expect(tracks.tracks[0]).toMatchObject({ title: 'Old', year: 1990, genres: ['jazz'] });
    expect(tracks.tracks[0].isCachedInDB).toBeUndefined();
    expect(enrichment.lookupCache.value.t1).toMatchObject({ title: 'Found Title' });
  });

  it('stops after the fingerprint when no AcoustID key is stored', async () => {
    credentials.clear();
    const { enrichment, tracks, caches } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(enrichment.enrichmentError.value).toBe('Configura tu API key de AcoustID en el panel lateral.');
    expect(caches.fingerprintCache.t1).toBe('AQAA+fp');
    expect(web.requests).toEqual([]);
    expect(enrichment.isEnriching.value.t1).toBe(false);
  });

  it.each([
    ['an AcoustID error status', { status: 503, json: {} } as const, 'AcoustID respondió 503'],
    ['a network failure, without the address and its key', 'network-error' as const, 'Failed to fetch …'],
  ])('shows %s as the error', async (_, reply, text) => {
    web.route('127.0.0.1:9/acoustid/', () => reply);
    const { enrichment, tracks } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(enrichment.enrichmentError.value).toBe(text);
    expect(tracks.tracks[0].title).toBe('Old');
  });

  it('searches by title and artist when the recording has no release group, and keeps the recording title', async () => {
    routeServices(0.99, recording([]));
    web.route('127.0.0.1:9/mb/ws/2/recording', (request) =>
      request.path.endsWith('/recording') ? { json: { recordings: [recording([release('s1', 'sg')], { title: 'Search Title' })] } } : { status: 404 },
    );
    web.route('127.0.0.1:9/mb/ws/2/recording/rec-1', { json: recording([]) });
    const { enrichment, tracks } = await load();
    tracks.addTracks([subject()]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    const [search] = web.requests.filter((r) => r.path.endsWith('/ws/2/recording'));
    expect(search.query).toBe(`query=${encodeURIComponent('recording:"Old" AND artist:"Old Artist"')}&inc=artists+releases+release-groups+tags+genres&fmt=json&limit=5`);
    expect(tracks.tracks[0]).toMatchObject({ title: 'Found Title', mbReleaseGroupId: 'sg' });
  });

  it('sends no search for a track with neither title nor artist', async () => {
    routeServices(0.99, { id: 'rec-1' });
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('t1', { title: '', artist: '' })]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(web.requests.filter((r) => r.path.endsWith('/ws/2/recording'))).toEqual([]);
    expect(enrichment.lookupCache.value.t1).toBeUndefined();
  });
});

describe('one identification per track at a time', () => {
  it('joins a second request for a track being identified, and starts anew once it has ended', async () => {
    routeServices(0.95, recording([release('r1', 'g1')]));
    let release1!: () => void;
    host.handle('generate_fingerprint', () =>
      host.callsOf('generate_fingerprint').length === 1 ? new Promise((resolve) => (release1 = () => resolve(FP))) : FP,
    );
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('t1', { title: 'Old', artist: 'Old Artist' }), track('t2')]);
    const [t1, t2] = tracks.tracks;

    const byHand = enrichment.lookupTrack(t1);
    const fromMenu = enrichment.lookupTrack(t1);
    const other = enrichment.lookupTrack(t2);
    let batchDone = false;
    tracks.toggleTrackSelection('t1');
    const batch = enrichment.enrichSelected().then(() => (batchDone = true));
    await vi.waitFor(() => expect(host.callsOf('generate_fingerprint')).toHaveLength(2));
    expect(enrichment.isEnriching.value.t1).toBe(true);
    expect(batchDone).toBe(false);

    release1();
    await Promise.all([byHand, fromMenu, other, batch]);
    // One fingerprint and one AcoustID request per track, however often it was asked for.
    expect(host.callsOf('generate_fingerprint')).toHaveLength(2);
    expect(web.to('127.0.0.1:9/acoustid')).toHaveLength(2);
    expect(host.callsOf('db_save_enriched_track').map((c) => (c.track as { track_id: string }).track_id).sort()).toEqual(['t1', 't2']);
    expect(tracks.tracks[0].title).toBe('Found Title');
    expect(enrichment.isEnriching.value).toEqual({ t1: false, t2: false });

    // A new identification, with the fingerprint and length kept from the first: the
    // cache now answers it.
    expect(tracks.tracks[0].isCachedInDB).toBe(false);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(tracks.tracks[0].isCachedInDB).toBe(true);
    expect(host.callsOf('generate_fingerprint')).toHaveLength(2);
  });
});

describe('the caches', () => {
  it('shares one native call between lookups of the same fingerprint', async () => {
    let answer!: (value: unknown) => void;
    host.handle('db_lookup_track_by_fingerprint', () => new Promise((resolve) => (answer = resolve)));
    const { caches } = await load();
    const first = caches.lookupByFingerprint('fp');
    const second = caches.lookupByFingerprint('fp');
    await Promise.resolve();
    answer({ fingerprint: 'fp', title: 'X' });
    expect(await first).toEqual(await second);
    expect(host.callsOf('db_lookup_track_by_fingerprint')).toHaveLength(1);
    expect(await caches.lookupByFingerprint('fp')).toMatchObject({ title: 'X' });
    expect(host.callsOf('db_lookup_track_by_fingerprint')).toHaveLength(1);
    expect(await caches.lookupByFingerprint('')).toBeNull();
  });

  it('runs the cover queue once, 400 ms after the last of two calls, stored covers before extraction', async () => {
    vi.useFakeTimers();
    host.handle('db_batch_get_covers_by_sha256', () => ({ shared: 'data:image/png;base64,S' }));
    host.handle('extract_cover_art', ({ request }) => ((request as { sha256: string }).sha256 === 'c' ? 'data:image/png;base64,C' : null));
    const { caches } = await load();
    const list = [track('a', { sha256: 'shared' }), track('b', { sha256: 'shared' }), track('c', { sha256: 'c' }), track('d', { sha256: 'd' })];
    caches.queueCoverArtLoading(list.slice(0, 1));
    await vi.advanceTimersByTimeAsync(300);
    caches.queueCoverArtLoading(list);
    await vi.advanceTimersByTimeAsync(399);
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([{ sha256s: ['shared', 'c', 'd'] }]);
    expect(caches.coverArtCache).toEqual({ a: 'data:image/png;base64,S', b: 'data:image/png;base64,S', c: 'data:image/png;base64,C', d: '' });
    expect(host.callsOf('extract_cover_art').map((a) => (a.request as { sourcePath: string }).sourcePath)).toEqual(['/m/a/c.mp3', '/m/a/d.mp3']);
    expect(host.callsOf('extract_cover_art')[0].request).toMatchObject({ maxSize: 320, quality: 8 });
    expect(host.callsOf('save_cover')).toEqual([{ trackId: 'c', dataUri: 'data:image/png;base64,C' }]);
  });

  it('writes the fingerprint file once, 800 ms after the last change', async () => {
    vi.useFakeTimers();
    const { caches } = await load();
    // Only this store's writes: an earlier test's store may still have one due.
    const saves = () => host.callsOf('save_fingerprints').filter((c) => 'a' in (c.fingerprints as object));
    caches.fingerprintCache.a = 'x';
    await vi.advanceTimersByTimeAsync(500);
    caches.fingerprintCache.b = 'y';
    await vi.advanceTimersByTimeAsync(799);
    expect(saves()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toEqual([{ fingerprints: { a: 'x', b: 'y' } }]);
  });
});

describe('batches and the sign-in', () => {
  it('identifies the selected tracks as one cancellable job and stops at a cancel', async () => {
    credentials.clear();
    let record = 0;
    const job = (fields: Record<string, unknown>) => ({ id: 'j1', jobType: 'identify', state: 'running', updatedAt: ++record, ...fields });
    host.handle('enqueue_job', ({ request }) => job(request as Record<string, unknown>));
    host.handle('update_job', ({ request }) => job(request as Record<string, unknown>));
    host.handle('cancel_job', () => job({ state: 'cancelling' }));
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('a'), track('b'), track('c')]);
    tracks.selectAllTracks();
    host.handle('generate_fingerprint', () => {
      if (host.callsOf('generate_fingerprint').length === 2) void enrichment.cancelEnrichment();
      return FP;
    });
    await enrichment.enrichSelected();
    expect(host.callsOf('enqueue_job')).toEqual([{ request: { jobType: 'identify', totalCount: 3, message: 'Identificando 3 canciones…', cancellable: true } }]);
    expect(host.callsOf('generate_fingerprint')).toHaveLength(2);
    const updates = host.callsOf('update_job').map((a) => a.request);
    expect(updates).toContainEqual({ id: 'j1', currentCount: 2, currentItem: 'Title b' });
    expect(updates.at(-1)).toMatchObject({ state: 'cancelled', message: 'Identificación cancelada' });
    expect(enrichment.isEnrichingBatch.value).toBe(false);
    expect(enrichment.enrichBatchTotal.value).toBe(0);
  });

  it('keeps a token reply that carries an access token and ignores other payloads', async () => {
    credentials.clear();
    const { enrichment } = await load();
    await enrichment.connectMusicBrainz();
    await enrichment.connectMusicBrainz();
    expect(host.listeners('mb-token')).toBe(1);
    expect(host.callsOf('mb_oauth_open')).toHaveLength(2);
    host.emit('mb-token', '{not json');
    host.emit('mb-token', { error: 'denied' });
    await Promise.resolve();
    expect(enrichment.mbToken.value).toBe('');
    host.emit('mb-token', '{"access_token":"abc","expires_in":3600}');
    await vi.waitFor(() => expect(credentials.get('svt_mb_token')).toBe('{"access_token":"abc","expires_in":3600}'));
    expect(enrichment.mbToken.value).toBe('abc');
    await enrichment.disconnectMusicBrainz();
    expect(credentials.has('svt_mb_token')).toBe(false);
    expect(enrichment.mbToken.value).toBe('');
  });
});
