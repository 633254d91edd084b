// Identification over real HTTP against the loopback stand-ins of the services.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { startFakeWebServices, type FakeWebServices } from '../../../../tests/support/fake_web_services';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { track } from '../testing/fixtures';

let services: FakeWebServices;
let host: FakeHost;
let cache: Map<string, unknown>;

beforeAll(async () => {
  services = await startFakeWebServices();
  await import('./useMetadataEnrichment');
}, 60_000);
afterAll(() => services.close());

beforeEach(() => {
  services.requests.length = 0;
  cache = new Map();
  const covers = new Map<string, string>();
  const credentials = new Map([['svt_acoustid_key', 'loopback-key']]);
  host = installFakeHost({
    get_app_setting: ({ key }) => services.settings[key as string] ?? null,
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
  };
});

async function load() {
  vi.resetModules();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const { useMetadataEnrichment } = await import('./useMetadataEnrichment');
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
