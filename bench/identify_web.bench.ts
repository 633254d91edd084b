// Identifying tracks in the page against the loopback stand-ins of the web
// services, each answer held back by a fixed delay. Ours: the wall time of the
// whole run. Baseline: the sum of the stand-ins' answer times (what the run
// would cost with no work of its own). A second run over the same fingerprints
// must be answered from the cache and reach no service.
import { describe, it } from 'vitest';
import { startFakeWebServices } from '../tests/support/fake_web_services';
import { installFakeHost } from '../web/ui/src/testing/fakeHost';

const TRACKS = Number(process.env.SVT_BENCH_IDENTIFY_TRACKS ?? 200);
const DELAY_MS = Number(process.env.SVT_BENCH_IDENTIFY_DELAY_MS ?? 50);

describe('identify', () => {
  it('runs', async () => {
    const services = await startFakeWebServices();
    services.delayMs = DELAY_MS;
    const cache = new Map<string, Record<string, unknown>>();
    const covers = new Map<string, string>();
    const credentials = new Map([['svt_acoustid_key', 'bench-key']]);
    const host = installFakeHost({
      get_app_setting: ({ key }) => services.settings[key as string] ?? null,
      generate_fingerprint: ({ sourcePath }) => ({ fingerprint: `fp-${sourcePath}`, duration: 180 }),
      db_lookup_track_by_fingerprint: ({ fingerprint }) => cache.get(fingerprint as string) ?? null,
      db_save_enriched_track: ({ track }) => void cache.set((track as { fingerprint: string }).fingerprint, track as Record<string, unknown>),
      db_save_cover_dedup: ({ coverData }) => (covers.set('h', coverData as string), 'h'),
      db_assign_cover_to_track: ({ fingerprint, coverHash }) => {
        cache.get(fingerprint as string)!.cover_art_data = covers.get(coverHash as string);
        return null;
      },
      save_cover: () => null,
      save_fingerprints: () => null,
    });
    host.host.credentials = {
      get: async (entry) => credentials.get(entry) ?? null,
      set: async () => {},
      delete: async () => {},
    };

    const { vi } = await import('vitest');
    async function run(): Promise<number> {
      vi.resetModules();
      const pinia = await import('pinia');
      pinia.setActivePinia(pinia.createPinia());
      const { useMetadataEnrichment } = await import('../web/ui/src/composables/useMetadataEnrichment');
      const tracks = (await import('../web/ui/src/stores/tracks')).useTracksStore();
      const list = Array.from({ length: TRACKS }, (_, i) => ({
        id: `t${i}`, title: `T${i}`, artist: 'A', sourcePath: `/bench/${i}.mp3`, fileName: `${i}.mp3`, extension: 'mp3',
        fileSizeBytes: 1, sha256: `s${i}`, folderPath: '/bench', folderName: 'bench',
      }));
      tracks.addTracks(list);
      const enrichment = useMetadataEnrichment();
      const started = performance.now();
      for (const track of list) await enrichment.lookupTrack(track);
      const took = performance.now() - started;
      if (enrichment.enrichmentError.value) throw new Error(enrichment.enrichmentError.value);
      return took;
    }

    const ours = await run();
    const counts = new Map<string, number>();
    for (const r of services.requests) counts.set(r.service, (counts.get(r.service) ?? 0) + 1);
    const baseline = services.requests.length * DELAY_MS;
    services.requests.length = 0;
    const cachedRun = await run();
    const second = services.requests.length;
    await services.close();

    const perService = [...counts].map(([s, n]) => `${s}=${n}`).join(' ');
    console.log(`identify: ${TRACKS} tracks, ${DELAY_MS} ms per answer`);
    console.log(`identify: requests per service: ${perService}`);
    console.log(`identify: ours ${ours.toFixed(0)} ms, baseline (sum of answer times) ${baseline} ms, ratio ${(ours / baseline).toFixed(3)} (bar <= 1.5)`);
    console.log(`identify: second run ${cachedRun.toFixed(0)} ms, requests reaching the services: ${second}`);
    if (second !== 0) throw new Error(`the second run reached the services ${second} times`);
    // Every track asked the services, and the page added little to their answer times.
    if ((counts.get('acoustid') ?? 0) < TRACKS) throw new Error(`only ${counts.get('acoustid') ?? 0} AcoustID lookups for ${TRACKS} tracks`);
    if (ours / baseline > 1.5) throw new Error(`ratio ${(ours / baseline).toFixed(3)} over its bar of 1.5`);
  }, 600_000);
});
