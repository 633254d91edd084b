import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import App from './App.vue';
import { messageCatalog, setLanguage } from './i18n';
import { deferred, installFakeHost, type Handler } from './testing/fakeHost';

// The views are loaded on first display; loading them once up front keeps a busy
// machine's module loading out of each case.
vi.setConfig({ testTimeout: 30_000 });
beforeAll(async () => {
  await setLanguage('es');
  await Promise.all([
    import('./components/library/LibraryPanel.vue'),
    import('./views/SettingsPanel.vue'),
    import('./views/SyncView.vue'),
    import('./views/DeviceLibraryPanel.vue'),
  ]);
});

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
});

let mounted: ReturnType<typeof mount> | null = null;

afterEach(() => {
  mounted?.unmount();
  mounted = null;
  delete window.__SORVANTA__;
  vi.useRealTimers();
});

async function mountApp() {
  const pinia = createPinia();
  setActivePinia(pinia);
  mounted = mount(App, { global: { plugins: [pinia, messageCatalog.i18n] }, attachTo: document.body });
  await flushPromises();
  return mounted;
}

// Views are loaded on first display; wait until the one asked for is there.
async function shown(page: ReturnType<typeof mount>, selector: string) {
  await vi.waitFor(() => page.get(selector), { timeout: 15_000 });
  await flushPromises();
  return page.get(selector);
}

describe('the root view', () => {
  it('in a plain browser calls nothing and shows the web preview as the tool error', async () => {
    const page = await mountApp();
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    expect((await shown(page, '[data-detail="ffmpeg"]')).text()).toBe('Vista previa web: el backend nativo no está disponible.');
    expect(page.get('.toolbar-title').text()).toBe('Configuración');
  });

  it('the settings view shows the version and build hash the program answers', async () => {
    const host = installFakeHost({
      get_build_info: () => ({ version: '0.1.2', buildHash: '0f3df78', timestamp: 't', gitDirty: false }),
      get_app_setting: () => null,
      get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    });
    const page = await mountApp();
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    await shown(page, '.about-version');
    await vi.waitFor(() => expect(page.get('.about-version').text()).toBe('Sorvanta v0.1.2 (0f3df78)'), { timeout: 15_000 });
    expect(host.callsOf('get_build_info')).toHaveLength(1);
    expect(page.get('.about-version').text()).toBe('Sorvanta v0.1.2 (0f3df78)');
  });
});

describe('playback', () => {
  const SHELL: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_app_setting: () => null,
    set_app_setting: () => null,
    get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
  };

  async function withLibrary(ids: string[], port: unknown = 40123) {
    const { track } = await import('./testing/fixtures');
    localStorage.setItem('svt_tracks', JSON.stringify(ids.map((id) => track(id, { sourcePath: `/Música/${id} ñ.mp3` }))));
    const fake = installFakeHost({ ...SHELL, get_stream_server_port: () => port });
    const page = await mountApp();
    const panel = await vi.waitFor(() => {
      const found = page.findComponent({ name: 'LibraryPanel' });
      if (!found.exists()) throw new Error('not yet');
      return found;
    }, { timeout: 15_000 });
    // The start-up ends with its ready message; act only after it.
    await vi.waitFor(() => expect(page.get('[data-activity]').text()).toBe(`${ids.length} canciones listas.`), {
      timeout: 15_000,
    });
    return { fake, page, play: async (id: string) => (panel.vm.$emit('playTrack', id), await flushPromises()) };
  }

  const audio = (page: ReturnType<typeof mount>) => page.get('audio').element as HTMLAudioElement;
  const activity = (page: ReturnType<typeof mount>) => page.get('.mini-player-activity').text();

  it('plays from the asset URL, falls back once to the stream server, then reports the error', async () => {
    const { fake, page, play } = await withLibrary(['a', 'b']);
    expect(page.find('.mini-player').exists()).toBe(false);
    await play('a');
    expect(document.documentElement.classList).toContain('player-active');
    expect(audio(page).getAttribute('src')).toBe('asset:///Música/a ñ.mp3');
    expect(activity(page)).toBe('Reproduciendo Title a');

    await page.get('audio').trigger('error');
    await flushPromises();
    expect(fake.callsOf('get_stream_server_port')).toHaveLength(1);
    expect(audio(page).getAttribute('src')).toBe('http://127.0.0.1:40123/stream?path=%2FM%C3%BAsica%2Fa%20%C3%B1.mp3');
    expect(activity(page)).toBe('Transmitiendo Title a…');

    await page.get('audio').trigger('error');
    await flushPromises();
    expect(fake.callsOf('get_stream_server_port')).toHaveLength(1);
    expect(activity(page)).toBe('Error de reproducción: No se pudo reproducir este archivo.');
    expect(page.get('.transport-button.play').attributes('aria-label')).toBe('Reproducir');

    // Another track gets its own second attempt.
    await play('b');
    await page.get('audio').trigger('error');
    await flushPromises();
    expect(fake.callsOf('get_stream_server_port')).toHaveLength(2);
    expect(activity(page)).toBe('Transmitiendo Title b…');
  });

  it('without a stream server port the error shows at once', async () => {
    const { page, play } = await withLibrary(['a'], null);
    await play('a');
    await page.get('audio').trigger('error');
    await flushPromises();
    expect(activity(page)).toBe('Error de reproducción: No se pudo reproducir este archivo.');
  });

  it('reports a source that failed to load once: the refusal of its pending start is not a second failure', async () => {
    // The engine reports such a source twice: its error, then the refusal of the start under way.
    const refusals: ((reason: unknown) => void)[] = [];
    const play = vi
      .spyOn(HTMLMediaElement.prototype, 'play')
      .mockImplementation(() => new Promise<void>((_, reject) => void refusals.push(reject)));
    try {
      const { fake, page, play: playTrack } = await withLibrary(['a']);
      await playTrack('a');
      await page.get('audio').trigger('error');
      await flushPromises();
      refusals[0]!(new DOMException('Failed to load because no supported source was found.', 'NotSupportedError'));
      await flushPromises();
      expect(fake.callsOf('get_stream_server_port')).toHaveLength(1);
      expect(activity(page)).toBe('Transmitiendo Title a…');
      expect(page.get('.transport-button.play').attributes('aria-label')).toBe('Pausar');
    } finally {
      play.mockRestore();
    }
  });

  it('moves through the folder list; the end of the last track stops and keeps the player', async () => {
    const { page, play } = await withLibrary(['a', 'b', 'c']);
    await play('unknown');
    expect(page.find('.mini-player').exists()).toBe(false);
    await play('b');
    const [previous, , next] = page.findAll('.transport-button');
    expect([previous!.attributes('disabled'), next!.attributes('disabled')]).toEqual([undefined, undefined]);
    await page.get('audio').trigger('ended');
    expect(page.get('.mini-player').attributes('data-track-id')).toBe('c');
    expect(page.findAll('.transport-button')[2]!.attributes('disabled')).toBeDefined();
    await page.get('audio').trigger('ended');
    expect(page.get('.mini-player').attributes('data-track-id')).toBe('c');
    expect(page.get('.transport-button.play').attributes('aria-label')).toBe('Reproducir');
    await page.findAll('.transport-button')[0]!.trigger('click');
    expect(page.get('.mini-player').attributes('data-track-id')).toBe('b');
  });

  it("an album card's play starts its first track, and next walks the album in the card's order", async () => {
    const { page, play } = await withLibrary(['a', 'b', 'c', 'd']);
    const panel = page.findComponent({ name: 'LibraryPanel' });
    const playing = () => page.get('.mini-player').attributes('data-track-id');
    // An id no longer in the library is passed over.
    panel.vm.$emit('playAlbum', ['d', 'gone', 'b']);
    await flushPromises();
    expect(playing()).toBe('d');
    expect(page.findAll('.transport-button')[0]!.attributes('disabled')).toBeDefined();
    await page.get('audio').trigger('ended');
    expect(playing()).toBe('b');
    // The album's end stops, although the shown list goes on.
    await page.get('audio').trigger('ended');
    expect(playing()).toBe('b');
    expect(page.get('.transport-button.play').attributes('aria-label')).toBe('Reproducir');
    await page.findAll('.transport-button')[0]!.trigger('click');
    expect(playing()).toBe('d');
    // A track played from a list walks the list again.
    await play('b');
    await page.findAll('.transport-button')[2]!.trigger('click');
    expect(playing()).toBe('c');
  });

  it('a track removed from the library stays in the player, with previous and next not allowed', async () => {
    const { page, play } = await withLibrary(['a', 'b', 'c']);
    await play('b');
    const panel = page.findComponent({ name: 'LibraryPanel' });
    panel.vm.$emit('removeTrack', 'b');
    await flushPromises();
    expect(page.get('.mini-player').attributes('data-track-id')).toBe('b');
    expect(page.get('.mini-player-activity').text()).toBe('Canción quitada de la biblioteca.');
    const [previous, , next] = page.findAll('.transport-button');
    expect([previous!.attributes('disabled'), next!.attributes('disabled')]).toEqual(['', '']);
  });

  it('adding to a playlist needs a converted file first, even without a selected playlist', async () => {
    const { page, play } = await withLibrary(['a']);
    await play('a');
    page.findComponent({ name: 'LibraryPanel' }).vm.$emit('addToPlaylistTrack', 'a');
    await flushPromises();
    expect(activity(page)).toBe('Convierte la canción antes de añadirla a una playlist.');
    expect(localStorage.getItem('svt_playlists') ?? '[]').toBe('[]');
  });
});

describe('credentials', () => {
  it('are shown masked, saved only whole and trimmed, and never reach local storage or the console', async () => {
    const secrets = new Map<string, string>([['svt_spotify_client_id', 'spot-id'], ['svt_spotify_client_secret', 'spot-secret']]);
    const fake = installFakeHost({
      get_app_setting: () => null,
      set_app_setting: () => null,
      get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
      get_build_info: () => ({ version: '0.1.2', buildHash: '', timestamp: '', gitDirty: false }),
    });
    fake.host.credentials = {
      get: async (entry) => secrets.get(entry) ?? null,
      set: async (entry, value) => void secrets.set(entry, value),
      delete: async (entry) => void secrets.delete(entry),
      lasting: async () => true,
    };
    const logged: unknown[] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args));
    }
    const page = await mountApp();
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    await shown(page, '[data-card="spotify"]');
    await vi.waitFor(() => expect((page.get('#settings-spotify-id').element as HTMLInputElement).value).toBe('spot-id'), {
      timeout: 15_000,
    });
    for (const field of page.findAll('[data-card="acoustid"] input, [data-card="lastfm"] input, [data-card="spotify"] input, [data-card="discogs"] input')) {
      expect(field.attributes('type')).toBe('password');
    }
    // The Spotify secret is never shown again.
    expect((page.get('#settings-spotify-secret').element as HTMLInputElement).value).toBe('');

    const save = page.get('[data-card="lastfm"] .settings-button.primary');
    await page.get('#settings-lastfm-key').setValue('  lf-key ');
    await page.get('#settings-lastfm-secret').setValue('   ');
    expect(save.attributes('disabled')).toBeDefined();
    await page.get('#settings-lastfm-secret').setValue(' lf-secret');
    await save.trigger('click');
    await flushPromises();
    expect([secrets.get('svt_lastfm_api_key'), secrets.get('svt_lastfm_shared_secret')]).toEqual(['lf-key', 'lf-secret']);
    expect(page.get('[data-card="lastfm"] .status-pill').text()).toBe('Guardada');

    await page.get('[data-card="spotify"] .settings-button:not(.primary)').trigger('click');
    await flushPromises();
    expect(secrets.has('svt_spotify_client_id')).toBe(false);
    expect(secrets.has('svt_spotify_client_secret')).toBe(false);

    const everything = JSON.stringify({ ...localStorage }) + JSON.stringify(logged.map(String));
    for (const value of ['lf-key', 'lf-secret', 'spot-id', 'spot-secret']) expect(everything).not.toContain(value);
  });
});

describe('a library on its way', () => {
  // Every library section, and what it shows once the catalog has answered empty: the
  // home only its placeholders, the others their texts.
  const SECTIONS: [view: string, empty: string[]][] = [
    ['home', []],
    ['songs', ['Aún no hay canciones', 'Importa archivos o una carpeta para empezar.']],
    ['artists', ['Aún no hay artistas', 'Los artistas aparecen al importar canciones.']],
    ['discographies', ['Aún no hay artistas']],
    ['albums', ['Aún no hay álbumes', 'Los álbumes aparecen al importar canciones.']],
    ['playlists', ['Aún no hay playlists', 'Crea una playlist y añade canciones convertidas.']],
  ];
  const EMPTY_TEXTS = [...new Set(SECTIONS.flatMap(([, texts]) => texts))];

  function catalogRecord(id: string, artist: string, album: string) {
    return {
      trackUuid: id, contentId: null, title: `Título ${id}`, artist, album, genres: [], durationSeconds: null,
      fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1, sourcePath: `/m/a/${id}.mp3`,
      fileName: `${id}.mp3`, extension: 'mp3', fileSizeBytes: 1000, sourceRootPath: null,
    };
  }

  // The catalog's track and playlist lists answer when the test says; the rest of the
  // start-up answers at once.
  function heldCatalog(extra: Record<string, Handler> = {}) {
    const tracks = deferred<unknown[]>();
    const playlists = deferred<unknown[]>();
    const fake = installFakeHost({
      catalog_list_source_roots: () => [],
      catalog_list_tracks: () => tracks.promise,
      catalog_list_playlists: () => playlists.promise,
      catalog_upsert_tracks: () => null,
      catalog_replace_playlists: () => null,
      list_jobs: () => [],
      get_ffmpeg_status: () => ({ available: true, version: '5.1', encoders: [], error: null, isCustom: false, path: null }),
      get_converter_presets: () => [],
      get_fpcalc_status: () => ({ available: true, path: '/x/fpcalc', bundled: true }),
      load_fingerprints: () => ({}),
      load_cover_cache: () => ({}),
      get_app_setting: () => null,
      get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
      db_migrate_from_legacy: () => 0,
      list_ios_devices: () => [],
      ...extra,
    });
    return { fake, tracks, playlists };
  }

  async function open(page: ReturnType<typeof mount>, view: string) {
    if (view === 'discographies') {
      page.findComponent({ name: 'LibraryPanel' }).vm.$emit('navigate', 'discographies');
    } else {
      await page.get(`.sidebar-entry[data-view="${view}"]`).trigger('click');
    }
    return shown(page, `.library-panel[data-section="${view}"]`);
  }

  // What a section shows: waiting, its empty state, or its list.
  async function look(page: ReturnType<typeof mount>, view: string) {
    const panel = await open(page, view);
    const text = panel.text();
    return {
      view,
      loading: panel.find('.library-loading').exists() || panel.find('.home.loading').exists(),
      emptyTexts: EMPTY_TEXTS.filter((t) => text.includes(t)),
      counter: panel.find('.counter').exists() ? panel.get('.counter').text() : null,
      placeholders: panel.findAll('.placeholder-album').length,
    };
  }

  it('shows every section loading until the catalog answers, and an empty answer as empty at once', async () => {
    const { fake, tracks, playlists } = heldCatalog();
    const page = await mountApp();
    await vi.waitFor(() => expect(fake.callsOf('catalog_list_tracks')).toHaveLength(1), { timeout: 15_000 });
    for (const [view] of SECTIONS) {
      expect(await look(page, view)).toEqual({ view, loading: true, emptyTexts: [], counter: null, placeholders: view === 'home' ? 6 : 0 });
    }

    // The tracks answer empty: their sections say so at once; the playlists still wait.
    tracks.resolve([]);
    await flushPromises();
    await vi.waitFor(() => expect(fake.callsOf('catalog_list_playlists')).toHaveLength(1), { timeout: 15_000 });
    for (const [view, empty] of SECTIONS) {
      const waiting = view === 'playlists';
      expect(await look(page, view)).toEqual({
        view,
        loading: waiting,
        emptyTexts: waiting ? [] : empty,
        counter: '0/0',
        placeholders: view === 'home' ? 6 : 0,
      });
    }
    playlists.resolve([]);
    await flushPromises();
    for (const [view, empty] of SECTIONS) {
      expect(await look(page, view)).toEqual({ view, loading: false, emptyTexts: empty, counter: '0/0', placeholders: view === 'home' ? 6 : 0 });
    }
  });

  it.each([
    ['a large library answers after the wait', [] as string[], ['c1', 'c2', 'c3'], ['Título c1', 'Título c2', 'Título c3']],
    ['a list kept in local storage shows at once, then the catalog replaces it', ['l1', 'l2'], ['c1', 'c2', 'c3'], ['Título c1', 'Título c2', 'Título c3']],
    ['a list kept in local storage stays when the catalog answers empty', ['l1', 'l2'], [], ['Title l1', 'Title l2']],
  ])('%s', async (_, local, catalog, after) => {
    const { track } = await import('./testing/fixtures');
    if (local.length) localStorage.setItem('svt_tracks', JSON.stringify(local.map((id) => track(id))));
    const { fake, tracks, playlists } = heldCatalog();
    const page = await mountApp();
    await vi.waitFor(() => expect(fake.callsOf('catalog_list_tracks')).toHaveLength(1), { timeout: 15_000 });
    const titles = () => page.findAll('tbody .song-row .cell-title').map((c) => c.text());
    const songs = await look(page, 'songs');
    expect([songs.loading, songs.emptyTexts, titles()]).toEqual([local.length === 0, [], local.map((id) => `Title ${id}`)]);
    const home = await look(page, 'home');
    expect([home.loading, home.placeholders]).toEqual(local.length ? [false, 0] : [true, 6]);

    tracks.resolve(catalog.map((id, i) => catalogRecord(id, `Artista ${i}`, `Disco ${i}`)));
    playlists.resolve([]);
    await flushPromises();
    await look(page, 'songs');
    expect(titles()).toEqual(after);
    for (const [view] of SECTIONS) {
      const seen = await look(page, view);
      expect([view, seen.loading, seen.counter]).toEqual([view, false, `1/${after.length}`]);
      expect([view, seen.emptyTexts]).toEqual([view, view === 'playlists' ? ['Aún no hay playlists', 'Crea una playlist y añade canciones convertidas.'] : []]);
    }
  });

  it('a failed catalog read ends the wait: the sections say what they hold, the settings show the error', async () => {
    const { fake } = heldCatalog({ catalog_list_tracks: () => Promise.reject('database is locked') });
    const page = await mountApp();
    await vi.waitFor(() => expect(fake.callsOf('catalog_list_tracks')).toHaveLength(1), { timeout: 15_000 });
    await flushPromises();
    for (const [view, empty] of SECTIONS) {
      expect(await look(page, view)).toEqual({ view, loading: false, emptyTexts: empty, counter: '0/0', placeholders: view === 'home' ? 6 : 0 });
    }
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    expect((await shown(page, '[data-detail="ffmpeg"]')).text()).toBe('database is locked');
  });
});
