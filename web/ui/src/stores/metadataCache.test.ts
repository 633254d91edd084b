import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { track } from '../testing/fixtures';
import { INCOMPLETE_COUNT_REFRESH_MS, useMetadataCacheStore } from './metadataCache';
import { useTracksStore } from './tracks';

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  host = installFakeHost();
  setActivePinia(createPinia());
});

afterEach(() => {
  vi.useRealTimers();
  delete (window as { __SORVANTA__?: unknown }).__SORVANTA__;
});

const complete = (id: string) => track(id, { album: 'Album', genres: ['Rock'], year: 2001 });

describe('tracks needing identification', () => {
  it('follows the list, the fields and every cover written', async () => {
    vi.useFakeTimers();
    const tracks = useTracksStore();
    const caches = useMetadataCacheStore();
    tracks.replaceTracks([complete('a'), complete('b'), track('c', { album: '  ', genres: ['Rock'], year: 1 }), track('d', { genres: [], year: 1 })]);
    await nextTick();
    expect(caches.tracksNeedingEnrichment.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(caches.incompleteCount).toBe(4);

    caches.setCover('a', 'data:image/png;base64,A');
    caches.setCover('c', 'data:image/png;base64,C');
    caches.setCover('b', '');
    // The list is exact at once; the top bar's count follows at its pace.
    expect(caches.tracksNeedingEnrichment.map((t) => t.id)).toEqual(['b', 'c', 'd']);
    expect(caches.incompleteCount).toBe(4);
    await vi.advanceTimersByTimeAsync(INCOMPLETE_COUNT_REFRESH_MS);
    expect(caches.incompleteCount).toBe(3);

    // A new list and a replaced map count at once.
    tracks.updateTrack('d', { genres: ['Pop'] });
    await nextTick();
    expect(caches.incompleteCount).toBe(3);
    tracks.updateTrack('c', { album: 'Found' });
    await nextTick();
    expect(caches.incompleteCount).toBe(2);
    caches.coverArtCache = { a: 'x', b: 'y', c: 'z', d: 'w' };
    await nextTick();
    expect(caches.incompleteCount).toBe(0);
    expect(caches.tracksNeedingEnrichment).toEqual([]);
  });

  it('counts covers found by the queue, from the store and by extraction', async () => {
    vi.useFakeTimers();
    host.handle('db_batch_get_covers_by_sha256', () => ({ asha: 'data:image/png;base64,A' }));
    host.handle('extract_cover_art', ({ request }) =>
      (request as { sha256: string }).sha256 === 'bsha' ? 'data:image/png;base64,B' : null,
    );
    host.handle('save_cover', () => null);
    const tracks = useTracksStore();
    const caches = useMetadataCacheStore();
    tracks.replaceTracks([complete('a'), complete('b'), complete('c')]);
    caches.queueCoverArtLoading(tracks.tracks);
    await vi.advanceTimersByTimeAsync(1000);
    expect(caches.coverArtCache).toEqual({ a: 'data:image/png;base64,A', b: 'data:image/png;base64,B', c: '' });
    expect(caches.tracksNeedingEnrichment.map((t) => t.id)).toEqual(['c']);
    expect(caches.incompleteCount).toBe(1);
  });
});

describe('the cover queue', () => {
  it('keeps a cover set while an extraction that finds none is under way', async () => {
    let answer: (v: null) => void = () => {};
    host.handle('extract_cover_art', () => new Promise<null>((resolve) => (answer = resolve)));
    const caches = useMetadataCacheStore();
    const loading = caches.loadCoverArt(track('a'));
    await Promise.resolve();
    caches.setCover('a', 'data:image/png;base64,FOUND');
    answer(null);
    await loading;
    expect(caches.coverArtCache.a).toBe('data:image/png;base64,FOUND');
  });

  it('lets the page paint before the queue asks for its covers, and drops a run replaced meanwhile', async () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    host.handle('db_batch_get_covers_by_sha256', () => ({}));
    host.handle('extract_cover_art', () => null);
    const caches = useMetadataCacheStore();
    caches.queueCoverArtLoading([track('a1')]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([]);
    expect(frames).toHaveLength(1);
    // A new list before that frame: only the new one is asked for.
    caches.queueCoverArtLoading([track('b1')]);
    await vi.advanceTimersByTimeAsync(1000);
    for (const f of frames.splice(0)) f(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([{ sha256s: ['b1sha'] }]);
    vi.unstubAllGlobals();
  });

  it('goes over a long list a slice per frame, asks for each SHA-256 once in list order, and stops for a newer list', async () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    // Frames come one at a time, each with the turn it lets run.
    const nextFrame = async () => {
      for (const f of frames.splice(0)) f(0);
      await vi.advanceTimersByTimeAsync(1);
    };
    host.handle('db_batch_get_covers_by_sha256', ({ sha256s }) => ({ [(sha256s as string[])[1]]: 'data:image/png;base64,C' }));
    host.handle('extract_cover_art', () => null);
    const caches = useMetadataCacheStore();
    // Tracks two by two share a SHA-256; the first pair has a cover already.
    const list = Array.from({ length: 5000 }, (_, i) => track(`a${i}`, { sha256: `s${i >> 1}` }));
    caches.setCover('a0', 'data:image/png;base64,OLD');
    // Every look at the clock finds the slice used up.
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 100));
    caches.queueCoverArtLoading(list);
    await vi.advanceTimersByTimeAsync(1000);
    await nextFrame();
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([]);
    for (let i = 0; i < 10 && host.callsOf('db_batch_get_covers_by_sha256').length === 0; i += 1) await nextFrame();
    const want = Array.from({ length: 2500 }, (_, i) => `s${i}`);
    expect(host.callsOf('db_batch_get_covers_by_sha256')).toEqual([{ sha256s: want }]);
    for (let i = 0; i < 10; i += 1) await nextFrame();
    expect([caches.coverArtCache.a0, caches.coverArtCache.a2, caches.coverArtCache.a3]).toEqual([
      'data:image/png;base64,OLD', 'data:image/png;base64,C', 'data:image/png;base64,C',
    ]);

    // A newer list while a long one is gone over: only the newer one is asked for.
    caches.queueCoverArtLoading(list.map((t) => ({ ...t, id: `n${t.id}` })));
    await vi.advanceTimersByTimeAsync(1000);
    await nextFrame();
    await nextFrame();
    caches.queueCoverArtLoading([track('b1')]);
    await vi.advanceTimersByTimeAsync(1000);
    for (let i = 0; i < 20; i += 1) await nextFrame();
    expect(host.callsOf('db_batch_get_covers_by_sha256').slice(1)).toEqual([{ sha256s: ['b1sha'] }]);
    vi.unstubAllGlobals();
  });

  it('lets a newer list take over from the one being worked through', async () => {
    vi.useFakeTimers();
    host.handle('db_batch_get_covers_by_sha256', () => ({}));
    host.handle('extract_cover_art', () => null);
    const caches = useMetadataCacheStore();
    const first = Array.from({ length: 100 }, (_, i) => track(`a${i}`));
    caches.queueCoverArtLoading(first);
    // Some tracks in (each extraction is followed by a 20 ms pause), a new list comes.
    await vi.advanceTimersByTimeAsync(400 + 100);
    caches.queueCoverArtLoading([track('b1'), track('b2')]);
    await vi.advanceTimersByTimeAsync(3000);
    const extracted = host.callsOf('extract_cover_art').map((a) => (a.request as { sourcePath: string }).sourcePath);
    // The first run stopped where it was; nothing ran twice.
    expect(extracted.slice(-2)).toEqual(['/m/a/b1.mp3', '/m/a/b2.mp3']);
    expect(extracted.length).toBeLessThan(first.length / 2);
    expect(new Set(extracted).size).toBe(extracted.length);
  });

  it('is queued by additions, removals, clearing and replacement, not by edits inside a track', async () => {
    const tracks = useTracksStore();
    const seen: number[] = [];
    const { watch } = await import('vue');
    watch(() => tracks.listGeneration, (n) => seen.push(n), { flush: 'sync' });
    const steps: [string, () => void, boolean][] = [
      ['replace', () => tracks.replaceTracks([track('a'), track('b')]), true],
      ['edit', () => tracks.updateTrack('a', { title: 'New' }), false],
      ['add', () => void tracks.addTracks([track('c')]), true],
      ['add known', () => void tracks.addTracks([track('c')]), false],
      ['remove', () => tracks.removeTrack('b'), true],
      ['remove unknown', () => tracks.removeTrack('zz'), false],
      ['clear', () => tracks.clearTracks(), true],
    ];
    for (const [name, step, moves] of steps) {
      const before = seen.length;
      step();
      expect([name, seen.length - before]).toEqual([name, moves ? 1 : 0]);
    }
  });
});
