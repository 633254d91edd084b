import { createPinia, setActivePinia } from 'pinia';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { installFakeHost, type FakeHost } from '../testing/fakeHost';
import { useAudioDbSearch } from './useAudioDbSearch';
import { useAudioDbSync } from './useAudioDbSync';

let host: FakeHost;
let record = 0;
const job = (fields: Record<string, unknown>) => ({ id: 'j1', jobType: 'identify', state: 'running', updatedAt: ++record, ...fields });

beforeAll(() => setLanguage('es'));

beforeEach(() => {
  setActivePinia(createPinia());
  host = installFakeHost({
    enqueue_job: ({ request }) => job(request as Record<string, unknown>),
    update_job: ({ request }) => job(request as Record<string, unknown>),
  });
});

describe('TheAudioDB search', () => {
  const operations = [
    ['searchArtist', 'audiodb_search_artist', 'name', 'No se pudo buscar el artista.'],
    ['searchAlbumsByArtist', 'audiodb_search_albums_by_artist', 'artist', 'No se pudieron buscar los álbumes.'],
    ['searchAlbum', 'audiodb_search_album', 'album', 'No se pudo buscar el álbum.'],
    ['searchTrack', 'audiodb_search_track', 'track', 'No se pudo buscar la canción.'],
    ['getAlbumTracks', 'audiodb_get_album_tracks', 'albumId', 'No se pudieron cargar las canciones del álbum.'],
    ['getArtistById', 'audiodb_get_artist_by_id', 'artistId', 'No se pudieron cargar los datos del artista.'],
  ] as const;

  it.each(operations)('%s sends %s with its one argument and answers the result', async (op, cmd, arg) => {
    host.handle(cmd, () => ({ success: true, data: [{ strArtist: 'X' }], error: null }));
    const search = useAudioDbSearch();
    const answer = await search[op]('value');
    expect(host.callsOf(cmd)).toEqual([{ [arg]: 'value' }]);
    expect(answer).toEqual({ success: true, data: [{ strArtist: 'X' }], error: null });
    expect(search.loading.value).toBe(false);
  });

  it.each(operations)('%s turns a rejection without text into its catalog text', async (op, cmd, _arg, text) => {
    host.handle(cmd, () => Promise.reject(new Error('')));
    const search = useAudioDbSearch();
    expect(await search[op]('v')).toEqual({ success: false, error: text });
    expect(search.error.value).toBe(text);
  });

  it('keeps the rejection text when there is one, and clears it at the next call', async () => {
    let fail = true;
    host.handle('audiodb_search_artist', () => (fail ? Promise.reject('curl error: not found') : { success: true, data: [] }));
    const search = useAudioDbSearch();
    expect(await search.searchArtist('a')).toEqual({ success: false, error: 'curl error: not found' });
    expect(search.error.value).toBe('curl error: not found');
    fail = false;
    await search.searchArtist('a');
    expect(search.error.value).toBeNull();
  });
});

describe('the artist update', () => {
  it('runs distinct names as one identify job and sorts them into succeeded and failed', async () => {
    host.handle('audiodb_search_artist', ({ name }) =>
      name === 'Known' ? { success: true, data: [{ strArtist: 'Known' }] } : { success: false, error: 'No artists found' },
    );
    host.handle('audiodb_search_albums_by_artist', () => ({ success: true, data: [] }));
    const sync = useAudioDbSync();
    const result = await sync.syncArtistsMetadata(['Known', 'Unknown', 'Known']);
    expect(result).toEqual({ success: ['Known'], failed: ['Unknown'] });
    expect(host.callsOf('enqueue_job')).toEqual([
      { request: { jobType: 'identify', totalCount: 2, message: 'Actualizando metadata de artistas…', cancellable: false } },
    ]);
    expect(host.callsOf('audiodb_search_albums_by_artist')).toEqual([{ artist: 'Known' }]);
    const updates = host.callsOf('update_job').map((a) => a.request);
    expect(updates).toContainEqual({ id: 'j1', currentCount: 1, currentItem: 'Unknown' });
    expect(updates.at(-1)).toEqual({ id: 'j1', state: 'done', message: 'Metadata de artistas actualizada' });
    expect(updates.at(-2)).toEqual({ id: 'j1', currentCount: 2 });
    expect(sync.isSyncing.value).toBe(false);
    expect(sync.syncResults.value).toEqual(result);
  });

  it('counts a name whose search throws as failed and goes on without a job when none can be made', async () => {
    host.handle('enqueue_job', () => Promise.reject('registry down'));
    host.handle('audiodb_search_artist', ({ name }) => (name === 'A' ? { success: true, data: [{}] } : { success: true, data: [] }));
    host.handle('audiodb_search_albums_by_artist', () => Promise.reject('boom'));
    const result = await useAudioDbSync().syncArtistsMetadata(['A', 'B']);
    expect(result).toEqual({ success: ['A'], failed: ['B'] });
  });

  // The registry's steps of a run over two names, one found and one not, as
  // "command step"; a refused step leaves the work and the other steps alone,
  // and a job that could not be made (or set running) gets no further step.
  it.each([
    ['nothing', ['enqueue', 'running', 'progress 0 A', 'search A', 'albums A', 'progress 1 B', 'search B', 'count 2', 'done']],
    ['enqueue', ['enqueue', 'search A', 'albums A', 'search B']],
    ['running', ['enqueue', 'running', 'search A', 'albums A', 'search B']],
    ['progress', ['enqueue', 'running', 'progress 0 A', 'search A', 'albums A', 'progress 1 B', 'search B', 'count 2', 'done']],
    ['count', ['enqueue', 'running', 'progress 0 A', 'search A', 'albums A', 'progress 1 B', 'search B', 'count 2', 'done']],
    ['done', ['enqueue', 'running', 'progress 0 A', 'search A', 'albums A', 'progress 1 B', 'search B', 'count 2', 'done']],
  ])('keeps the order of its registry steps when the registry refuses %s', async (refused, expected) => {
    const steps: string[] = [];
    const step = (name: string, answer: () => unknown) => {
      steps.push(name);
      return name.split(' ')[0] === refused ? Promise.reject(`${refused} refused`) : answer();
    };
    host.handle('enqueue_job', ({ request }) => step('enqueue', () => job(request as Record<string, unknown>)));
    host.handle('update_job', ({ request }) => {
      const r = request as Record<string, unknown>;
      const name =
        r.state === 'running' ? 'running' : r.state === 'done' ? 'done' : r.currentItem !== undefined ? `progress ${r.currentCount} ${r.currentItem}` : `count ${r.currentCount}`;
      return step(name, () => job(r));
    });
    host.handle('audiodb_search_artist', ({ name }) =>
      step(`search ${name}`, () => ({ success: true, data: name === 'A' ? [{ strArtist: 'A' }] : [] })),
    );
    host.handle('audiodb_search_albums_by_artist', ({ artist }) => step(`albums ${artist}`, () => ({ success: true, data: [] })));
    const sync = useAudioDbSync();
    await expect(sync.syncArtistsMetadata(['A', 'B'])).resolves.toEqual({ success: ['A'], failed: ['B'] });
    expect(steps).toEqual(expected);
    expect(sync.isSyncing.value).toBe(false);
    expect(sync.syncProgress.value).toEqual({ current: 2, total: 2 });
  });

  it('does nothing for an empty list', async () => {
    const result = await useAudioDbSync().syncArtistsMetadata([]);
    expect(result).toEqual({ success: [], failed: [] });
    expect(host.calls).toEqual([]);
  });
});
