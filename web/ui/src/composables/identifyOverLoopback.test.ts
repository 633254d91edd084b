// Identification over real HTTP against the loopback stand-ins of the services.
import { createServer } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startFakeWebServices, type FakeWebServices, type ScriptedReply } from '../../../../tests/support/fake_web_services';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { track } from '../testing/fixtures';
import { SERVICE_TIME_LIMIT_MS } from '../utils/serviceRequest';

let services: FakeWebServices;
let host: FakeHost;
let cache: Map<string, unknown>;
// A loopback port that nothing listens on: connections to it are refused at once.
let closedPort = 0;
// Addresses a test puts in place of the stand-ins'.
let addresses: Record<string, string> = {};

beforeAll(async () => {
  services = await startFakeWebServices();
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
  closedPort = (probe.address() as { port: number }).port;
  await new Promise((resolve) => probe.close(resolve));
  await import('./useMetadataEnrichment');
}, 60_000);
afterAll(() => services.close());
afterEach(() => vi.useRealTimers());

beforeEach(() => {
  services.requests.length = 0;
  addresses = {};
  cache = new Map();
  const covers = new Map<string, string>();
  const credentials = new Map([['svt_acoustid_key', 'loopback-key']]);
  let stamp = 0;
  const job = (fields: unknown) => ({ id: 'j1', jobType: 'identify', state: 'running', updatedAt: ++stamp, ...(fields as object) });
  host = installFakeHost({
    get_app_setting: ({ key }) => addresses[key as string] ?? services.settings[key as string] ?? null,
    enqueue_job: ({ request }) => job(request),
    update_job: ({ request }) => job(request),
    cancel_job: () => job({ state: 'cancelling' }),
    generate_fingerprint: () => ({ fingerprint: 'AQAD+fp', duration: 61.4 }),
    db_lookup_track_by_fingerprint: ({ fingerprint }) => cache.get(fingerprint as string) ?? null,
    db_save_enriched_track: ({ track: record }) => void cache.set((record as { fingerprint: string }).fingerprint, record),
    // Like the native store, reads take a track's cover from the de-duplicated covers.
    db_save_cover_dedup: ({ coverData }) => (covers.set('hash', coverData as string), 'hash'),
    db_assign_cover_to_track: ({ fingerprint, coverHash }) => {
      const record = cache.get(fingerprint as string) as Record<string, unknown>;
      record.cover_art_data = covers.get(coverHash as string);
      return null;
    },
    save_cover: () => null,
    save_fingerprints: () => null,
  });
  host.host.credentials = {
    get: async (entry) => credentials.get(entry) ?? null,
    set: async (entry, value) => void credentials.set(entry, value),
    delete: async (entry) => void credentials.delete(entry),
    lasting: async () => true,
  };
});

async function load() {
  vi.resetModules();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const { useMetadataEnrichment } = await import('./useMetadataEnrichment');
  // An earlier test's store may still write its debounced local copy: the new store
  // starts from an empty one all the same.
  localStorage.clear();
  const tracks = (await import('../stores/tracks')).useTracksStore();
  const caches = (await import('../stores/metadataCache')).useMetadataCacheStore();
  return { enrichment: useMetadataEnrichment(), tracks, caches };
}

describe('identification against the loopback services', () => {
  it('applies a result with its cover, and a second page finds it in the cache without a request', async () => {
    const first = await load();
    first.tracks.addTracks([track('t1')]);
    await first.enrichment.lookupTrack(first.tracks.tracks[0]);
    expect(first.enrichment.enrichmentError.value).toBe('');
    expect(first.tracks.tracks[0]).toMatchObject({ title: 'Canción Encontrada', artist: 'Banda', album: 'Disco', year: 2004 });
    expect(first.caches.coverArtCache.t1).toMatch(/^data:image\/png;base64,/);
    const [lookup] = services.requestsTo('acoustid');
    expect(lookup.rawQuery).toBe('client=loopback-key&duration=61&fingerprint=AQAD%2Bfp&meta=recordings+releasegroups');
    expect(services.requestsTo('musicbrainz')[0].rawQuery).toBe('inc=artists+releases+release-groups+tags+genres&fmt=json');
    expect(services.requestsTo('images').length).toBeGreaterThan(0);

    services.requests.length = 0;
    const second = await load();
    second.tracks.addTracks([track('t1')]);
    await second.enrichment.lookupTrack(second.tracks.tracks[0]);
    expect(second.tracks.tracks[0]).toMatchObject({ title: 'Canción Encontrada', isCachedInDB: true });
    expect(services.requests).toEqual([]);
  });

  it('shows the status AcoustID answers with', async () => {
    services.script('acoustid', '/v2/lookup', { status: 503, json: { status: 'error' } });
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('t2')]);
    await enrichment.lookupTrack(tracks.tracks[0]);
    expect(enrichment.enrichmentError.value).toBe('AcoustID respondió 503');
    expect(enrichment.enrichmentError.value).not.toContain(services.origin);
  });
});

// The clock's own timer, which the tests' fake timers leave alone.
const [realSetTimeout, realClearTimeout] = [globalThis.setTimeout, globalThis.clearTimeout];

/** The promise's end, or a failed expectation when it has not ended within seconds. */
async function settled(run: Promise<void>, what: string): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<'late'>((resolve) => (timer = realSetTimeout(() => resolve('late'), 10_000)));
  const outcome = await Promise.race([run.then(() => 'ended' as const), late]);
  realClearTimeout(timer);
  expect(outcome, `${what} never ended`).toBe('ended');
}

// Waits, in real time, until `sent` requests have reached the service and `held` of
// them are still open; the page's own timers may be fake meanwhile.
async function until(service: string, sent: number, held: number): Promise<void> {
  const end = Date.now() + 10_000;
  while (services.requestsTo(service as 'acoustid').length !== sent || services.held() !== held) {
    if (Date.now() > end) throw new Error(`${services.requestsTo(service as 'acoustid').length} requests sent, ${services.held()} held`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

function scriptLookup(reply: ScriptedReply): void {
  services.script('acoustid', '/v2/lookup', reply);
}

function scriptRecording(reply: ScriptedReply): void {
  services.script('musicbrainz', '/ws/2/recording/rec-1', reply);
}

// Every way a service can fail, and whether the service holds the request: the
// identification ends all the same, AcoustID's failures with a text for the
// settings, MusicBrainz's silently. (Without a recording MusicBrainz is searched
// once more: two requests per track.)
const FAILURES: [name: string, service: 'acoustid' | 'musicbrainz', fail: () => void, holds: boolean, error: RegExp | ''][] = [
  ['refuses the connection at once', 'acoustid', () => (addresses.acoustid_base_url = `http://127.0.0.1:${closedPort}/acoustid`), false, /./],
  ['sits on a port the engine refuses', 'acoustid', () => (addresses.acoustid_base_url = 'http://127.0.0.1:1/acoustid'), false, /./],
  ['answers with a page that is not JSON', 'acoustid', () => scriptLookup({ type: 'text/html', body: '<html>Service Unavailable</html>' }), false, /JSON/],
  ['takes the request and never answers', 'acoustid', () => scriptLookup({ hold: true }), true, /timed out/],
  ['holds the recording lookup', 'musicbrainz', () => scriptRecording({ hold: true }), true, ''],
  ['answers the recording lookup with text', 'musicbrainz', () => scriptRecording({ type: 'text/plain', body: 'busy' }), false, ''],
];

afterEach(() => {
  // The defaults again for the next test.
  scriptLookup({});
  services.script('acoustid', '/v2/lookup', () => undefined);
  services.script('musicbrainz', '/ws/2/recording/rec-1', () => undefined);
});

describe('identification when a service fails', () => {
  it.each(FAILURES)('ends when %s (%s), for one track and for a batch', async (_, service, fail, holds, error) => {
    fail();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('t1'), track('t2'), track('t3')]);
    const perTrack = service === 'acoustid' ? 1 : 2;
    // A request that is never answered ends at the time limit: the `nth` track's.
    const passTimeLimit = async (nth: number) => {
      if (!holds) return;
      await until(service, (nth - 1) * perTrack + 1, 1);
      await vi.advanceTimersByTimeAsync(SERVICE_TIME_LIMIT_MS);
    };

    const single = enrichment.lookupTrack(tracks.tracks[0]);
    await passTimeLimit(1);
    await settled(single, 'the identification');
    if (error === '') expect(enrichment.enrichmentError.value).toBe('');
    else expect(enrichment.enrichmentError.value).toMatch(error);
    expect(enrichment.enrichmentError.value).not.toMatch(/https?:|loopback-key/);
    expect(enrichment.isEnriching.value.t1).toBe(false);
    expect(tracks.tracks[0].title).toBe('Title t1');

    tracks.selectAllTracks();
    const batch = enrichment.enrichSelected();
    expect(enrichment.isEnrichingBatch.value).toBe(true);
    for (const nth of [2, 3, 4]) await passTimeLimit(nth);
    await settled(batch, 'the batch');
    const updates = host.callsOf('update_job').map((c) => c.request as Record<string, unknown>);
    expect(updates.map((u) => u.currentCount).filter((c) => c !== undefined)).toEqual([1, 2, 3]);
    expect(updates.at(-1)).toMatchObject({ state: 'done', message: 'Identificación completada' });
    if (error !== '') expect(enrichment.enrichmentError.value).toMatch(error);
    expect(enrichment.isEnrichingBatch.value).toBe(false);
    expect(enrichment.isEnriching.value).toEqual({ t1: false, t2: false, t3: false });
    // Each request that was given up has been closed.
    if (holds) await until(service, 4 * perTrack, 0);
  });

  it('ends a batch at once when it is cancelled while a service holds its request', async () => {
    scriptLookup({ hold: true });
    const { enrichment, tracks } = await load();
    tracks.addTracks([track('t1'), track('t2'), track('t3')]);
    tracks.selectAllTracks();
    const batch = enrichment.enrichSelected();
    await until('acoustid', 1, 1);
    await enrichment.cancelEnrichment();
    await settled(batch, 'the cancelled batch');
    // The request under way was given up, no other was sent, and a cancel is no failure.
    await until('acoustid', 1, 0);
    expect(host.callsOf('cancel_job')).toEqual([{ id: 'j1' }]);
    expect(host.callsOf('update_job').at(-1)!.request).toMatchObject({ state: 'cancelled', message: 'Identificación cancelada' });
    expect(enrichment.enrichmentError.value).toBe('');
    expect(enrichment.isEnrichingBatch.value).toBe(false);
    expect(enrichment.isEnriching.value.t1).toBe(false);
    expect(tracks.tracks[0].title).toBe('Title t1');
  });
});
