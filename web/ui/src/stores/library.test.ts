import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import type { CatalogTrackRecord } from '../types/library';
import { fromCatalogRecord, toCatalogRecord, useLibraryStore } from './library';
import { useTracksStore } from './tracks';
import { track } from '../testing/fixtures';

function catalogRecord(id: string, fields: Partial<CatalogTrackRecord> = {}): CatalogTrackRecord {
  return {
    trackUuid: id,
    contentId: `${id}sha`,
    title: `Title ${id}`,
    artist: 'Artist',
    album: 'Album',
    year: null,
    genres: ['Rock', 'Pop'],
    durationSeconds: null,
    fingerprint: null,
    metadataState: 'local_ok',
    metadataConfidence: 1,
    sourcePath: `/cat/${id}.mp3`,
    fileName: `${id}.mp3`,
    extension: 'mp3',
    fileSizeBytes: 10,
    sourceRootPath: null,
    mbRecordingId: null,
    mbArtistId: null,
    mbReleaseGroupId: null,
    country: null,
    label: null,
    artistBio: null,
    ...fields,
  };
}

let host: FakeHost;
let catalog: CatalogTrackRecord[];
let roots: { id: string; path: string }[];

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  catalog = [];
  roots = [];
  host = installFakeHost({
    catalog_upsert_source_root: (args) => {
      const path = String(args.path);
      const record = { id: `root_${path}`, path, platform: 'macos', state: 'active', lastScanAt: 1 };
      roots = roots.filter((r) => r.id !== record.id).concat(record);
      return record;
    },
    catalog_list_source_roots: () => roots,
    catalog_list_tracks: () => catalog,
    catalog_upsert_tracks: ({ tracks }) => (tracks as unknown[]).length,
  });
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__SORVANTA__;
});

describe('the catalog mapping', () => {
  it('writes a track as a record in field order, with the longest matching root', () => {
    const rootOf = (p: string) => (p.startsWith('/m/a') ? '/m/a' : null);
    const record = toCatalogRecord(
      track('t1', { sha256: '', album: null, genre: 'Jazz', title: 'T', artist: '', mbArtistId: 'mb-1' }),
      rootOf,
    );
    expect(Object.keys(record)).toEqual([
      'trackUuid', 'contentId', 'title', 'artist', 'genres', 'durationSeconds', 'fingerprint',
      'metadataState', 'metadataConfidence', 'sourcePath', 'fileName', 'extension', 'fileSizeBytes',
      'sourceRootPath', 'mbArtistId',
    ]);
    expect(record).toMatchObject({
      trackUuid: 't1', contentId: null, genres: ['Jazz'], durationSeconds: null, fingerprint: null,
      metadataState: 'needs_identification', metadataConfidence: 0, sourceRootPath: '/m/a',
    });
    const full = toCatalogRecord(track('t2', { year: 1999, genres: ['A', 'B'], sourcePath: '/x/t2.mp3' }), rootOf);
    expect(full).toMatchObject({ contentId: 't2sha', album: 'Album', year: 1999, genres: ['A', 'B'],
      metadataState: 'local_ok', metadataConfidence: 1, sourceRootPath: null });
    expect(toCatalogRecord(track('t3', { genres: undefined, genre: null }), rootOf).genres).toEqual([]);
  });

  it.each([
    ['a known duration', 187.25, 187.25],
    ['no duration', undefined, null],
    ['a duration of 0 (unknown)', 0, null],
  ])('carries %s to the catalog and back', (_, duration, stored) => {
    const record = toCatalogRecord(track('d1', { duration }), () => null);
    expect(record.durationSeconds).toBe(stored);
    const back = fromCatalogRecord(record);
    expect(back.duration).toBe(stored ?? undefined);
    expect('duration' in back).toBe(stored !== null);
  });

  it('reads a record without a content id as a track with an empty hash, written back as null', () => {
    const t = fromCatalogRecord(catalogRecord('c1', { contentId: null, sourcePath: 'C:\\Música\\Rock\\c1.mp3' }));
    expect(t).toMatchObject({ id: 'c1', sha256: '', genre: 'Rock', genres: ['Rock', 'Pop'],
      folderPath: 'C:\\Música\\Rock', folderName: 'Rock' });
    expect(toCatalogRecord(t, () => null).contentId).toBeNull();
    expect(fromCatalogRecord(catalogRecord('c2', { genres: [] })).genre).toBeNull();
  });
});

describe('initialize', () => {
  it('registers the folders in order, then a non-empty catalog replaces the local list', async () => {
    localStorage.setItem('svt_tracks', JSON.stringify([track('local-only')]));
    catalog = [catalogRecord('c1'), catalogRecord('c2')];
    const tracks = useTracksStore();
    const library = useLibraryStore();
    await library.initialize(['/b', '/a']);
    expect(host.log).toEqual([
      'catalog_upsert_source_root', 'catalog_upsert_source_root', 'catalog_list_source_roots', 'catalog_list_tracks',
    ]);
    expect(host.callsOf('catalog_upsert_source_root')).toEqual([{ path: '/b' }, { path: '/a' }]);
    expect(library.sourceRoots.map((r) => r.path)).toEqual(['/b', '/a']);
    expect(tracks.tracks.map((t) => t.id)).toEqual(['c1', 'c2']);
    expect(library.initialized).toBe(true);
    await library.initialize(['/c']);
    expect(host.callsOf('catalog_upsert_source_root')).toHaveLength(2);
  });

  it('fills an empty catalog with the local list', async () => {
    localStorage.setItem('svt_tracks', JSON.stringify([track('l1'), track('l2', { sourcePath: '/elsewhere/l2.mp3' })]));
    const library = useLibraryStore();
    await library.initialize(['/m']);
    const [written] = host.callsOf('catalog_upsert_tracks');
    expect((written.tracks as CatalogTrackRecord[]).map((r) => [r.trackUuid, r.sourceRootPath])).toEqual([
      ['l1', '/m'],
      ['l2', null],
    ]);
  });

  it('leaves the store uninitialized on a failing command, and writes nothing then', async () => {
    vi.useFakeTimers();
    host.handle('catalog_list_tracks', () => {
      throw 'Base de datos no inicializada';
    });
    const tracks = useTracksStore();
    const library = useLibraryStore();
    await expect(library.initialize([])).rejects.toBe('Base de datos no inicializada');
    expect(library.initialized).toBe(false);
    tracks.addTracks([track('a')]);
    await nextTick();
    await vi.advanceTimersByTimeAsync(1000);
    await library.persistNow();
    expect(host.callsOf('catalog_upsert_tracks')).toEqual([]);
  });

  it('asks for the tracks while the roots are on their way, and takes the answers roots first', async () => {
    catalog = [catalogRecord('c1')];
    const rootsAnswer = deferred<typeof roots>();
    host.handle('catalog_list_source_roots', () => rootsAnswer.promise);
    const tracks = useTracksStore();
    const library = useLibraryStore();
    const done = library.initialize([]);
    await vi.waitFor(() => expect(host.log).toEqual(['catalog_list_source_roots', 'catalog_list_tracks']));
    await Promise.resolve();
    expect(tracks.tracks).toEqual([]);
    rootsAnswer.resolve([{ id: 'r', path: '/r' }]);
    await done;
    expect(library.sourceRoots.map((r) => r.path)).toEqual(['/r']);
    expect(tracks.tracks.map((t) => t.id)).toEqual(['c1']);
  });

  it.each([
    ['the roots fail alone', true, false, 'roots failed'],
    ['both fail', true, true, 'roots failed'],
    ['the tracks fail alone', false, true, 'tracks failed'],
  ])('reports the first failure in order when %s, and stays uninitialized', async (_, rootsFail, tracksFail, text) => {
    const rootsAnswer = deferred<typeof roots>();
    host.handle('catalog_list_source_roots', () => rootsAnswer.promise);
    host.handle('catalog_list_tracks', () => {
      if (tracksFail) throw 'tracks failed';
      return [catalogRecord('c1')];
    });
    const tracks = useTracksStore();
    const library = useLibraryStore();
    const done = library.initialize([]);
    await vi.waitFor(() => expect(host.log).toContain('catalog_list_tracks'));
    // The track list settles first: a failure there must not overtake the roots.
    await new Promise((r) => setTimeout(r, 0));
    if (rootsFail) rootsAnswer.reject('roots failed');
    else rootsAnswer.resolve([]);
    await expect(done).rejects.toBe(text);
    expect(library.initialized).toBe(false);
    expect(tracks.tracks).toEqual([]);
  });

  it('does nothing outside the desktop shell', async () => {
    delete window.__SORVANTA__;
    const library = useLibraryStore();
    await library.initialize(['/m']);
    await library.registerSourceRoot('/m');
    expect(library.initialized).toBe(false);
    expect(host.calls).toEqual([]);
  });
});

describe('catalog writes', () => {
  it('writes the whole list once, 500 ms after a burst of changes, until disposed', async () => {
    vi.useFakeTimers();
    const tracks = useTracksStore();
    const library = useLibraryStore();
    await library.initialize([]);
    tracks.addTracks([track('a')]);
    await nextTick();
    await vi.advanceTimersByTimeAsync(400);
    tracks.updateTrack('a', { title: 'Edited' });
    await nextTick();
    await vi.advanceTimersByTimeAsync(499);
    expect(host.callsOf('catalog_upsert_tracks')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const writes = host.callsOf('catalog_upsert_tracks');
    expect(writes).toHaveLength(1);
    expect((writes[0].tracks as CatalogTrackRecord[])[0].title).toBe('Edited');

    tracks.removeTrack('a');
    await nextTick();
    library.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.callsOf('catalog_upsert_tracks')).toHaveLength(1);
  });

  it('keeps one write in flight and sends the newest list after it, never an older one last', async () => {
    vi.useFakeTimers();
    const tracks = useTracksStore();
    const library = useLibraryStore();
    await library.initialize([]);
    const pending: ReturnType<typeof deferred>[] = [];
    let inFlight = 0;
    let most = 0;
    host.handle('catalog_upsert_tracks', () => {
      const d = deferred();
      pending.push(d);
      most = Math.max(most, ++inFlight);
      return d.promise.finally(() => inFlight--);
    });
    tracks.addTracks([track('a')]);
    await nextTick();
    await vi.advanceTimersByTimeAsync(500);
    expect(pending).toHaveLength(1);
    for (const id of ['b', 'c']) {
      tracks.addTracks([track(id)]);
      await nextTick();
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(pending).toHaveLength(1);
    pending[0].resolve(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(pending).toHaveLength(2);
    pending[1].resolve(3);
    await vi.advanceTimersByTimeAsync(0);
    const lists = host.callsOf('catalog_upsert_tracks').map((c) => (c.tracks as CatalogTrackRecord[]).map((r) => r.trackUuid));
    expect(lists).toEqual([['a'], ['a', 'b', 'c']]);
    expect(most).toBe(1);
  });

  it('keeps a failed write silently and writes the whole list again at the next change', async () => {
    vi.useFakeTimers();
    const tracks = useTracksStore();
    const library = useLibraryStore();
    await library.initialize([]);
    let fail = true;
    host.handle('catalog_upsert_tracks', () => {
      if (fail) throw 'disk full';
      return 1;
    });
    tracks.addTracks([track('a')]);
    await nextTick();
    await vi.advanceTimersByTimeAsync(500);
    expect(library.lastWriteError).toBe('disk full');
    fail = false;
    tracks.addTracks([track('b')]);
    await nextTick();
    await vi.advanceTimersByTimeAsync(500);
    const last = host.callsOf('catalog_upsert_tracks').at(-1)!;
    expect((last.tracks as CatalogTrackRecord[]).map((r) => r.trackUuid)).toEqual(['a', 'b']);
    expect(library.lastWriteError).toBeNull();
  });
});
