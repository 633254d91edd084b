import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import { converted, installFakeDevices, loadDeviceModules, type FakePhone } from '../testing/fakeDevices';
import type { PlaylistRecord } from '../types/library';
import { createPlaylistsState } from './usePlaylists';

let host: FakeHost;
let stored: PlaylistRecord[];

// The page shares one state; each test makes its own, read from local storage.
async function freshPlaylists() {
  return createPlaylistsState();
}

beforeEach(() => {
  localStorage.clear();
  stored = [];
  host = installFakeHost({
    catalog_list_playlists: () => stored,
    catalog_replace_playlists: ({ playlists }) => {
      stored = JSON.parse(JSON.stringify(playlists));
      return null;
    },
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__SORVANTA__;
});

describe('playlists', () => {
  it('takes a non-empty catalog list over the local one', async () => {
    localStorage.setItem('svt_playlists', JSON.stringify([{ id: 'pl_1', name: 'Local', trackIds: [] }]));
    stored = [{ id: 'pl_2', name: 'Catalog', trackIds: ['t1'] }];
    const p = await freshPlaylists();
    expect(p.playlists.value.map((x) => x.name)).toEqual(['Local']);
    await p.initialize();
    expect(p.playlists.value).toEqual([{ id: 'pl_2', name: 'Catalog', trackIds: ['t1'] }]);
    expect(JSON.parse(localStorage.getItem('svt_playlists')!)).toEqual(stored);
    expect(host.callsOf('catalog_replace_playlists')).toEqual([]);
  });

  it('fills an empty catalog with the local list before it counts as initialized', async () => {
    localStorage.setItem('svt_playlists', JSON.stringify([{ id: 'pl_1', name: 'Local', trackIds: ['a'] }]));
    const p = await freshPlaylists();
    await p.initialize();
    expect(stored).toEqual([{ id: 'pl_1', name: 'Local', trackIds: ['a'] }]);
    expect(p.initialized.value).toBe(true);
  });

  it('creates, renames and removes with the trimming rules, and keeps ids unique', async () => {
    const p = await freshPlaylists();
    p.newPlaylistName.value = '   ';
    p.createPlaylist();
    expect(p.playlists.value).toEqual([]);
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    for (const name of ['  Road trip ', 'Gym']) {
      p.newPlaylistName.value = name;
      p.createPlaylist();
    }
    expect(p.playlists.value.map((x) => [x.id, x.name])).toEqual([
      ['pl_1700000000000', 'Road trip'],
      ['pl_1700000000001', 'Gym'],
    ]);
    expect(p.selectedPlaylistId.value).toBe('pl_1700000000001');
    expect(p.newPlaylistName.value).toBe('');

    const prompt = vi.fn<(message?: string, value?: string) => string | null>();
    vi.stubGlobal('prompt', prompt);
    for (const [answer, expected] of [['   ', 'Gym'], [null, 'Gym'], ['  Pesas  ', 'Pesas']] as const) {
      prompt.mockReturnValueOnce(answer);
      p.renamePlaylist('pl_1700000000001');
      expect(p.playlists.value[1].name).toBe(expected);
    }
    expect(prompt).toHaveBeenCalledWith('Nuevo nombre para la playlist:', 'Gym');
    p.renamePlaylist('pl_unknown');
    expect(prompt).toHaveBeenCalledTimes(3);

    p.playlists.value[1].trackIds.push('t1', 't2');
    p.removeTrackFromPlaylist('t1');
    expect(p.selectedPlaylist.value?.trackIds).toEqual(['t2']);
    expect(JSON.parse(localStorage.getItem('svt_playlists')!)[1]).toEqual({ id: 'pl_1700000000001', name: 'Pesas', trackIds: ['t2'] });
    p.removePlaylist('pl_1700000000001');
    expect(p.selectedPlaylistId.value).toBeNull();
    p.removeTrackFromPlaylist('t2');
    expect(p.playlists.value).toHaveLength(1);
  });

  it('writes the catalog 250 ms after the last change, one replacement at a time, newest last', async () => {
    vi.useFakeTimers();
    const p = await freshPlaylists();
    await p.initialize();
    const pending: ReturnType<typeof deferred>[] = [];
    host.handle('catalog_replace_playlists', () => {
      const d = deferred();
      pending.push(d);
      return d.promise;
    });
    p.newPlaylistName.value = 'A';
    p.createPlaylist();
    await vi.advanceTimersByTimeAsync(249);
    expect(pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending).toHaveLength(1);
    p.playlists.value[0].name = 'B';
    await vi.advanceTimersByTimeAsync(250);
    p.playlists.value[0].name = 'C';
    await vi.advanceTimersByTimeAsync(250);
    expect(pending).toHaveLength(1);
    pending[0].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(pending).toHaveLength(2);
    const names = host.callsOf('catalog_replace_playlists').map((c) => (c.playlists as PlaylistRecord[])[0].name);
    expect(names).toEqual(['A', 'C']);
  });

  it('warns about a failed catalog write, and writes only locally when not initialized', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const p = await freshPlaylists();
    p.newPlaylistName.value = 'Before';
    p.createPlaylist();
    await vi.advanceTimersByTimeAsync(500);
    expect(host.callsOf('catalog_replace_playlists')).toEqual([]);
    expect(JSON.parse(localStorage.getItem('svt_playlists')!)).toHaveLength(1);
    host.handle('catalog_list_playlists', () => [{ id: 'pl_9', name: 'X', trackIds: [] }]);
    await p.initialize();
    host.handle('catalog_replace_playlists', () => {
      throw 'Base de datos no inicializada';
    });
    p.removePlaylist('pl_9');
    await vi.advanceTimersByTimeAsync(250);
    expect(warn).toHaveBeenCalledWith('No se pudieron persistir las playlists', 'Base de datos no inicializada');
  });
});

describe('playlists and the phone', () => {
  let phone: FakePhone;
  beforeEach(() => {
    phone = installFakeDevices(host);
  });

  async function withPlaylist(trackIds: string[]) {
    const m = await loadDeviceModules();
    m.playlists.playlists.value = [{ id: 'pl_7', name: 'Viaje', trackIds }];
    m.playlists.selectedPlaylistId.value = 'pl_7';
    return m;
  }

  it('adds the selected converted ids once each, in selection order', async () => {
    const m = await withPlaylist(['t_b']);
    m.convert([converted('t_a', 'A'), converted('t_b', 'B'), converted('t_c', 'C')], ['t_c', 't_b', 't_a']);
    m.playlists.addConvertedToPlaylist();
    m.playlists.addConvertedToPlaylist();
    expect(m.playlists.selectedPlaylist.value?.trackIds).toEqual(['t_b', 't_c', 't_a']);
    expect(JSON.parse(localStorage.getItem('svt_playlists')!)[0].trackIds).toEqual(['t_b', 't_c', 't_a']);
  });

  it('sends every converted track of the playlist in its order, then the playlist file with all its ids', async () => {
    const m = await withPlaylist(['t_c', 'no_record', 't_a']);
    m.convert([converted('t_a', 'Alfa', { fileSizeBytes: 3 }), converted('t_c', 'Cielo', { fileSizeBytes: 4 })], []);
    phone.ids.add('t_a');
    expect(m.playlists.playlistConvertedTracks.value.map((t) => t.id)).toEqual(['t_c', 't_a']);
    await m.playlists.transferPlaylist();
    expect(host.callsOf('create_sync_package').map((a) => (a.request as { convertedTrack: { id: string } }).convertedTrack.id)).toEqual(['t_c', 't_a']);
    expect(phone.livePackages.size).toBe(0);
    expect(host.callsOf('transfer_playlist_to_ios')).toEqual([
      { name: 'Viaje', id: 'pl_7', trackIds: ['t_c', 'no_record', 't_a'], deviceId: 'dev-1', kind: 'device' },
    ]);
    const text = 'Playlist "Viaje" transferida a iPhone de Ana con 2 canciones.';
    expect(m.activity).toEqual([
      'Preparando playlist "Viaje"…',
      'Enviando Cielo (1/2)…',
      'Enviando Alfa (2/2)…',
      'Enviando metadata de playlist…',
      text,
    ]);
    expect(host.callsOf('enqueue_job')).toEqual([
      { request: { jobType: 'sync', totalCount: 3, bytesTotal: 7, message: 'Preparando playlist "Viaje"…', cancellable: false } },
    ]);
    expect([...phone.jobs.values()][0]).toMatchObject({ state: 'done', message: text, currentCount: 2, bytesDone: 7, currentItem: 'Alfa' });
    expect(m.playlists.isTransferringPlaylist.value).toBe(false);
  });

  it('with no converted tracks sends only the playlist file', async () => {
    const m = await withPlaylist(['x', 'y']);
    await m.playlists.transferPlaylist();
    expect(host.callsOf('create_sync_package')).toEqual([]);
    expect(host.callsOf('begin_sync_session')).toEqual([]);
    expect(host.callsOf('transfer_playlist_to_ios')).toHaveLength(1);
    expect(m.activity.at(-1)).toBe('Playlist "Viaje" transferida a iPhone de Ana con 0 canciones.');
  });

  it('a failed package is cleaned up, fails the job and sends no playlist file', async () => {
    const m = await withPlaylist(['t_a', 't_b']);
    m.convert([converted('t_a', 'Alfa'), converted('t_b', 'Bravo')], []);
    phone.override('sync_session_transfer', () => Promise.reject('USB: timed out'));
    await m.playlists.transferPlaylist();
    expect(host.callsOf('create_sync_package')).toHaveLength(1);
    expect(phone.livePackages.size).toBe(0);
    expect(host.callsOf('transfer_playlist_to_ios')).toEqual([]);
    expect(m.activity.at(-1)).toBe('USB: timed out');
    expect([...phone.jobs.values()][0]).toMatchObject({ state: 'failed', error: 'USB: timed out' });
    expect(m.playlists.isTransferringPlaylist.value).toBe(false);
  });

  it('needs a playlist and a device, and outside the program only says so', async () => {
    const m = await withPlaylist(['t_a']);
    m.playlists.selectedPlaylistId.value = null;
    await m.playlists.transferPlaylist();
    m.playlists.selectedPlaylistId.value = 'pl_7';
    delete window.__SORVANTA__;
    await m.playlists.transferPlaylist();
    expect(m.activity).toEqual(['La transferencia de playlists solo está disponible en la aplicación de escritorio.']);
    expect(host.callsOf('enqueue_job')).toEqual([]);
  });
});
