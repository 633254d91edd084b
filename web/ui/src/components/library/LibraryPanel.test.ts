import { mount } from '@vue/test-utils';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import { track } from '../../testing/fixtures';
import type { LibraryTrack, PlaylistRecord } from '../../types/library';
import { groupAlbums, groupArtists } from '../../utils/libraryGroups';
import LibraryPanel from './LibraryPanel.vue';

// Frames can be held back, so that a test sees the table before its list is
// sorted whole, for as long as it likes.
const turns = vi.hoisted(() => ({ held: false, waiting: [] as (() => void)[] }));
vi.mock('../../utils/idle', async (original) => {
  const real = await original<typeof import('../../utils/idle')>();
  return {
    ...real,
    afterNextFrame: () => (turns.held ? new Promise<void>((r) => turns.waiting.push(r)) : real.afterNextFrame()),
  };
});
async function releaseTurns(): Promise<void> {
  turns.held = false;
  for (const resume of turns.waiting.splice(0)) resume();
  await new Promise((r) => setTimeout(r, 300));
}

beforeAll(() => setLanguage('es'));

function mountPanel(section: string, tracks: LibraryTrack[], extra: Record<string, unknown> = {}) {
  return mount(LibraryPanel, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props: {
      section,
      searchQuery: '',
      hasTracks: tracks.length > 0,
      filteredTracks: tracks,
      filteredTracksByAlbum: groupAlbums(tracks),
      filteredArtists: groupArtists(tracks),
      selectedTrackIds: [],
      folderTabs: [],
      selectedFolderTabId: 'all',
      getTabCount: (path: string) => tracks.filter((t) => t.folderPath === path).length,
      playlists: [] as PlaylistRecord[],
      selectedPlaylistId: null,
      newPlaylistName: '',
      ...extra,
    },
  });
}

const library = [
  track('1', { title: 'b song', artist: 'Zed', album: 'Z1', fileSizeBytes: 3000, genres: ['Rock'] }),
  track('2', { title: 'A song', artist: 'amy', album: null, fileSizeBytes: 1000, genres: ['Jazz', 'Rock'] }),
  track('3', { title: 'c song', artist: 'Bob', album: 'B1', fileSizeBytes: 2000 }),
];

function titles(wrapper: ReturnType<typeof mountPanel>): string[] {
  return wrapper.findAll('tbody .song-row .cell-title').map((c) => c.text());
}

describe('the songs table', () => {
  it('sorts by title first, flips on the same header, marks only the current key, and keeps the store order', async () => {
    const wrapper = mountPanel('songs', library);
    expect(titles(wrapper)).toEqual(['A song', 'b song', 'c song']);
    const marks = () => wrapper.findAll('thead .sort-mark').map((m) => m.text());
    expect(marks()).toEqual(['↑', '↕', '↕', '↕', '↕', '↕']);
    const sizeHeader = wrapper.findAll('thead .sort-button')[5];
    await sizeHeader.trigger('click');
    expect(titles(wrapper)).toEqual(['A song', 'c song', 'b song']);
    await sizeHeader.trigger('click');
    expect(titles(wrapper)).toEqual(['b song', 'c song', 'A song']);
    expect(marks()).toEqual(['↕', '↕', '↕', '↕', '↕', '↓']);
    // Nobody has a duration: every row stays in list order, whichever direction.
    const durationHeader = wrapper.findAll('thead .sort-button')[1];
    await durationHeader.trigger('click');
    expect(titles(wrapper)).toEqual(['b song', 'A song', 'c song']);
    await durationHeader.trigger('click');
    expect(titles(wrapper)).toEqual(['b song', 'A song', 'c song']);
    expect(library.map((t) => t.id)).toEqual(['1', '2', '3']);
    expect(wrapper.find('tbody .song-row .col-genre').text()).toBe('Rock');
    wrapper.unmount();
  });

  it('orders every column both ways as a stable sort would, equal values in list order', async () => {
    const sizes = [3, 1, 3, 2, 1, 3, 2];
    const artists = ['b', 'a', 'B', 'a', 'c', 'b', 'a'];
    const tied = sizes.map((size, i) =>
      track(`${i}`, { title: `t${i % 3}`, artist: artists[i], album: i % 2 ? 'x' : null, fileSizeBytes: size * 1000, genres: i % 3 ? ['Rock'] : [] }),
    );
    const wrapper = mountPanel('songs', tied);
    const collator = new Intl.Collator();
    const columns: [number, (t: LibraryTrack) => string | number][] = [
      [0, (t) => t.title],
      [2, (t) => t.artist],
      [3, (t) => t.album ?? ''],
      [4, (t) => t.genres?.[0] ?? ''],
      [5, (t) => t.fileSizeBytes],
    ];
    const compare = (a: string | number, b: string | number) =>
      typeof a === 'number' ? a - (b as number) : collator.compare(a, b as string);
    const ids = () => wrapper.findAll('tbody .song-row .cell-file').map((c) => c.text().replace('.mp3', ''));
    for (const [column, value] of columns) {
      const header = wrapper.findAll('thead .sort-button')[column];
      if (column !== 0) await header.trigger('click');
      for (const sign of [1, -1]) {
        const expected = tied.slice().sort((a, b) => sign * compare(value(a), value(b))).map((t) => t.id);
        expect([column, sign, ids()]).toEqual([column, sign, expected]);
        await header.trigger('click');
      }
    }
    wrapper.unmount();
  });

  it.each([
    ['   ', ['A song', 'b song', 'c song']],
    ['ROCK', ['A song', 'b song']],
    ['bob', ['c song']],
    ['z1', ['b song']],
    ['song', ['A song', 'b song', 'c song']],
    ['nothing', []],
  ])('search %j lists %j', async (searchQuery, expected) => {
    const wrapper = mountPanel('songs', library, { searchQuery });
    expect(titles(wrapper)).toEqual(expected);
    wrapper.unmount();
  });

  it('renders only a window of a long list and asks "toggle" from a click, Enter and Space', async () => {
    const many = Array.from({ length: 5000 }, (_, i) => track(`t${String(i).padStart(5, '0')}`));
    const wrapper = mountPanel('songs', many);
    const rows = wrapper.findAll('tbody .song-row');
    expect(rows.length).toBeGreaterThan(10);
    expect(rows.length).toBeLessThan(200);
    expect(rows[0].find('.col-number').text()).toBe('1');
    await rows[0].trigger('click');
    await rows[1].trigger('keydown', { key: 'Enter' });
    await rows[2].trigger('keydown', { key: ' ' });
    expect(wrapper.emitted('toggle')).toEqual([['t00000'], ['t00001'], ['t00002']]);
    wrapper.unmount();
  });

  it('shows a long list in sorted order from its first render on, equal titles in list order, also scrolled', async () => {
    const words = ['b', 'A', 'a', 'á', 'Zeta', 'zeta', 'eco', 'Eco', 'ñu', '10', '9'];
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const many = Array.from({ length: 3000 }, (_, i) =>
      track(`t${String(i).padStart(5, '0')}`, { title: `${words[next() % words.length]} ${words[next() % 3]}` }),
    );
    const collator = new Intl.Collator();
    const expected = many.slice().sort((a, b) => collator.compare(a.title, b.title)).map((t) => t.id);
    const ids = (w: ReturnType<typeof mountPanel>) =>
      w.findAll('tbody .song-row').map((r) => [Number(r.find('.col-number').text()), r.find('.cell-file').text().replace('.mp3', '')]);
    const shown = (w: ReturnType<typeof mountPanel>) => ids(w).map(([n]) => [n, expected[(n as number) - 1]]);
    const idle = () => new Promise((r) => setTimeout(r, 300));

    // The first rows, before and after the whole list is sorted.
    const first = mountPanel('songs', many);
    const before = ids(first);
    expect(before.length).toBeGreaterThan(10);
    expect(before).toEqual(shown(first));
    await idle();
    expect(ids(first)).toEqual(before);
    first.unmount();

    // Scrolled far down before the whole sort: the rows there are the sorted ones too.
    const scrolled = mountPanel('songs', many);
    const box = scrolled.find('.songs-scroll').element as HTMLElement;
    box.scrollTop = 52 * 2000;
    box.dispatchEvent(new Event('scroll'));
    await vi.waitFor(() => expect(Number(ids(scrolled)[0]?.[0])).toBeGreaterThan(1000));
    expect(ids(scrolled)).toEqual(shown(scrolled));
    scrolled.unmount();
  });

  describe('a search on a long list', () => {
    // Titles by their first word: "alfa" sorts first, "omega" and "Ómega" last;
    // "eco" is in many titles and albums, "Zorro" plays a few; "ΟΔΟΣ" ends in a sigma
    // whose lower case is the final one.
    const first = ['alfa', 'Beta', 'eco', 'Eco', 'ñu', 'omega', 'Ómega', 'ΟΔΟΣ'];
    const second = ['10', '9', 'sol', 'Sol'];
    let seed = 3;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) >> 12;
    const many = Array.from({ length: 3000 }, (_, i) => {
      const title = `${first[next() % first.length]} ${i % 7 === 0 ? 'eco' : second[next() % second.length]}`;
      return track(`t${String(i).padStart(5, '0')}`, {
        title,
        artist: i % 500 === 0 ? 'Zorro' : 'Banda',
        album: i % 3 === 0 ? 'Disco Eco' : null,
        fileSizeBytes: 1000 + (next() % 40),
      });
    });
    const collator = new Intl.Collator();
    const searched = (q: string, sign: number, value: (t: LibraryTrack) => string | number) =>
      many
        .filter((t) => [t.title, t.artist, t.album ?? '', ...(t.genres ?? [])].join('\u0000').toLowerCase().includes(q))
        .sort((a, b) => {
          const [x, y] = [value(a), value(b)];
          return sign * (typeof x === 'number' ? x - (y as number) : collator.compare(x, y as string));
        })
        .map((t) => t.id);
    const rows = (w: ReturnType<typeof mountPanel>) =>
      w.findAll('tbody .song-row').map((r) => [Number(r.find('.col-number').text()), r.find('.cell-file').text().replace('.mp3', '')]);

    it.each([
      ['eco', 'matches among the first rows'],
      ['omega', 'matches past the first rows only'],
      ['zorro', 'a few matches'],
      ['\u03bf\u03b4\u03bf\u03c2 ', 'a final sigma before the next word'],
    ])('%j (%s) lists the sorted matches from the first keystroke on, in every order, also scrolled', async (q) => {
      turns.held = true;
      const wrapper = mountPanel('songs', many);
      await wrapper.setProps({ searchQuery: q });
      const box = wrapper.find('.songs-scroll').element as HTMLElement;
      // Each order asked for while the frames are held: title up, then size down
      // (two clicks).
      for (const [clicks, column, sign, value] of [
        [0, 0, 1, (t: LibraryTrack) => t.title],
        [2, 5, -1, (t: LibraryTrack) => t.fileSizeBytes],
      ] as const) {
        turns.held = true;
        for (let c = 0; c < clicks; c += 1) await wrapper.findAll('thead .sort-button')[column].trigger('click');
        const want = searched(q, sign, value);
        const expected = (w: ReturnType<typeof mountPanel>) => rows(w).map(([n]) => [n, want[(n as number) - 1]]);
        // Before the whole list is in order, and after.
        expect(rows(wrapper).length).toBeGreaterThanOrEqual(Math.min(want.length, 20));
        expect([q, column, sign, rows(wrapper)]).toEqual([q, column, sign, expected(wrapper)]);
        await releaseTurns();
        expect([q, column, sign, rows(wrapper)]).toEqual([q, column, sign, expected(wrapper)]);
        expect(wrapper.find('.songs-table').attributes('aria-rowcount')).toBe(String(want.length + 1));
        if (want.length > 200 && column === 0) {
          box.scrollTop = 52 * (want.length - 20);
          box.dispatchEvent(new Event('scroll'));
          await vi.waitFor(() => expect(Number(rows(wrapper)[0]?.[0])).toBeGreaterThan(want.length - 100));
          expect(rows(wrapper)).toEqual(expected(wrapper));
          box.scrollTop = 0;
          box.dispatchEvent(new Event('scroll'));
          await vi.waitFor(() => expect(rows(wrapper)[0]?.[0]).toBe(1));
        }
      }
      wrapper.unmount();
    });
  });

  it('counts the "all" tab as the listed tracks and each folder by its own count', () => {
    const tracks = [track('a', { folderPath: '/r' }), track('b', { folderPath: '/j' }), track('c', { folderPath: '/r' })];
    const onFolder = tracks.filter((t) => t.folderPath === '/r');
    const wrapper = mountPanel('songs', onFolder, {
      hasTracks: true,
      selectedFolderTabId: '/r',
      folderTabs: [{ id: '/r', name: 'r', path: '/r', trackCount: 2 }, { id: '/j', name: 'j', path: '/j', trackCount: 1 }],
      getTabCount: (path: string) => tracks.filter((t) => t.folderPath === path).length,
    });
    expect(wrapper.findAll('.folder-tab .tab-count').map((c) => c.text())).toEqual(['2', '2', '1']);
    expect(wrapper.findAll('.folder-tab')[1].attributes('aria-pressed')).toBe('true');
    wrapper.unmount();
  });
});

describe('the folder tabs of a library of many folders', () => {
  const tabs = Array.from({ length: 500 }, (_, i) => ({ id: `/m/${i}`, name: `f${i}`, path: `/m/${i}`, trackCount: 1 }));
  const names = (wrapper: ReturnType<typeof mountPanel>) => wrapper.findAll('.folder-tab').slice(1).map((b) => b.text().split(' ')[0]);

  it('renders the strip in stretches that grow when scrolled or tabbed to their end, in the full order', async () => {
    const wrapper = mountPanel('songs', library, { folderTabs: tabs, getTabCount: () => 1 });
    const first = names(wrapper);
    expect(first.length).toBeGreaterThan(20);
    expect(first.length).toBeLessThan(tabs.length);
    expect(first).toEqual(tabs.slice(0, first.length).map((t) => t.name));
    const strip = wrapper.find('.folder-tabs');
    await strip.trigger('scroll');
    const grown = names(wrapper);
    expect(grown.length).toBeGreaterThan(first.length);
    const buttons = wrapper.findAll('.folder-tab');
    (buttons[buttons.length - 1].element as HTMLElement).focus();
    await wrapper.vm.$nextTick();
    expect(names(wrapper)).toEqual(tabs.slice(0, names(wrapper).length).map((t) => t.name));
    expect(names(wrapper).length).toBeGreaterThan(grown.length);
    wrapper.unmount();
  });

  it('renders a selected tab that lies beyond the first stretch', () => {
    const wrapper = mountPanel('songs', library, { folderTabs: tabs, selectedFolderTabId: '/m/400', getTabCount: () => 1 });
    expect(wrapper.find('.folder-tab[aria-pressed="true"]').text()).toMatch(/^f400 /);
    wrapper.unmount();
  });
});

describe('the other sections', () => {
  it('home shows only placeholders for an empty library, whatever the search', () => {
    const wrapper = mountPanel('home', [], { searchQuery: 'x' });
    expect(wrapper.findAll('.placeholder-artist')).toHaveLength(7);
    expect(wrapper.findAll('.placeholder-album')).toHaveLength(6);
    expect(wrapper.find('.stats').exists()).toBe(false);
    wrapper.unmount();
  });

  it('home counts statistics and genres over the listed tracks, genres by count then first occurrence', () => {
    const tracks = [
      track('1', { genres: [' Pop ', 'Jazz'], artist: 'A', album: 'X', fileSizeBytes: 2 * 1024 * 1024 }),
      track('2', { genres: ['Jazz', ''], artist: 'A', album: '', fileSizeBytes: 1024 * 1024 }),
      track('3', { genres: ['Folk'], artist: '', album: 'Y', fileSizeBytes: 0 }),
    ];
    const wrapper = mountPanel('home', tracks, {
      searchQuery: 'zzz',
      convertedByTrackId: new Map([['2', { id: '2', codec: 'aac', fileSizeBytes: 1 }]]),
    });
    expect(wrapper.findAll('.stat-value').map((v) => v.text())).toEqual(['3', '1', '2', '3.0 MB', '1']);
    expect(wrapper.findAll('.genre-card .genre').map((g) => g.text())).toEqual(['Jazz', 'Pop', 'Folk']);
    wrapper.unmount();
  });

  it("an album card's play asks for the album's tracks in its order, without selecting it", async () => {
    const tracks = [track('1', { album: 'X' }), track('2', { album: 'Y' }), track('3', { album: 'X' })];
    const wrapper = mountPanel('home', tracks);
    const card = wrapper.findAll('.album-card').find((c) => c.text().includes('X'))!;
    await card.find('.cover').trigger('mouseenter');
    await card.find('button.play').trigger('click');
    expect(wrapper.emitted('playAlbum')).toEqual([[['1', '3']]]);
    expect(wrapper.emitted('navigate')).toBeUndefined();
    wrapper.unmount();
  });

  it("the album detail's select-all clears the whole selection when the album is already selected", async () => {
    const tracks = [track('1', { album: 'X' }), track('2', { album: 'X' }), track('3', { album: 'Y' })];
    const wrapper = mountPanel('albums', tracks, { selectedTrackIds: ['1'] });
    await wrapper.findAll('.list-item').find((b) => b.text().includes('X'))!.trigger('click');
    await wrapper.find('.detail-actions .btn').trigger('click');
    expect(wrapper.emitted('toggle')).toEqual([['2']]);
    await wrapper.setProps({ selectedTrackIds: ['1', '2', '3'] });
    await wrapper.find('.detail-actions .btn').trigger('click');
    expect(wrapper.emitted('clearSelection')).toHaveLength(1);
    wrapper.unmount();
  });

  it('an artist shown as "Unknown Artist" has no tracks in its detail', async () => {
    const wrapper = mountPanel('artists', [track('1', { artist: '' }), track('2', { artist: 'Ana' })]);
    const unknown = wrapper.findAll('.list-item').find((b) => b.text().includes('Unknown Artist'))!;
    await unknown.trigger('click');
    expect(wrapper.findAll('.artist-track')).toHaveLength(0);
    const ana = wrapper.findAll('.list-item').find((b) => b.text().includes('Ana'))!;
    await ana.trigger('click');
    expect(wrapper.findAll('.artist-track')).toHaveLength(1);
    // Hidden by the search, the detail gives way to the hint and returns with the list.
    await wrapper.setProps({ searchQuery: 'zzz' });
    expect(wrapper.find('.artist-track').exists()).toBe(false);
    await wrapper.setProps({ searchQuery: '' });
    expect(wrapper.findAll('.artist-track')).toHaveLength(1);
    wrapper.unmount();
  });

  it.each([
    ['songs', 'tbody .song-row', ['Reproducir', 'Convertir', 'Añadir a la cola', 'Añadir a la playlist', 'Identificar', 'Quitar de la biblioteca']],
    ['artists', '.artist-track', ['Convertir', 'Añadir a la cola', 'Añadir a la playlist', 'Quitar de la biblioteca']],
    ['albums', '.track-row', ['Reproducir', 'Convertir', 'Añadir a la cola', 'Añadir a la playlist', 'Quitar de la biblioteca']],
  ])('the track menu of the %s section holds exactly its items', async (section, row, items) => {
    const wrapper = mountPanel(section, [track('1', { artist: 'Ana', album: 'Uno' })]);
    if (section === 'artists') await wrapper.findAll('.list-item').find((b) => b.text().includes('Ana'))!.trigger('click');
    if (section === 'albums') await wrapper.findAll('.list-item').find((b) => b.text().includes('Uno'))!.trigger('click');
    await wrapper.get(`${row} .track-actions-button`).trigger('click');
    expect([...document.querySelectorAll('.track-actions-menu button')].map((b) => b.textContent!.trim())).toEqual(items);
    wrapper.unmount();
  });

  it('playlists: the name goes up, a blank one cannot be created, Enter creates', async () => {
    const wrapper = mountPanel('playlists', [], {
      playlists: [{ id: 'pl_1', name: 'Gym', trackIds: ['a', 'b'] }],
    });
    const input = wrapper.find('input.playlist-name');
    await input.setValue('   ');
    expect(wrapper.find('button[type="submit"]').attributes('disabled')).toBeDefined();
    await wrapper.find('form').trigger('submit');
    expect(wrapper.emitted('createPlaylist')).toBeUndefined();
    await input.setValue('Road');
    await wrapper.find('form').trigger('submit');
    expect(wrapper.emitted('updateNewPlaylistName')).toEqual([['   '], ['Road']]);
    expect(wrapper.emitted('createPlaylist')).toHaveLength(1);
    await wrapper.find('.playlist-item').trigger('click');
    expect(wrapper.emitted('selectPlaylist')).toEqual([['pl_1']]);
    await wrapper.find('.playlist-item').trigger('mouseenter');
    await wrapper.find('.options-button').trigger('click');
    await wrapper.findAll('.options-menu button')[0].trigger('click');
    expect(wrapper.emitted('renamePlaylist')).toEqual([['pl_1']]);
    expect(wrapper.find('.options-menu').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('a library on its way', () => {
  // Each section waits for its own list: the tracks' sections for the tracks, the
  // playlists for the playlists; the other list's wait does not reach it.
  const waiting = (w: ReturnType<typeof mountPanel>) =>
    w.find('.library-loading').exists() || w.find('.home.loading').exists();
  const emptyWords = (w: ReturnType<typeof mountPanel>) => /Aún no hay/.test(w.text());

  it.each([
    ['home', { tracksLoading: true }, true],
    ['songs', { tracksLoading: true }, true],
    ['artists', { tracksLoading: true }, true],
    ['discographies', { tracksLoading: true }, true],
    ['albums', { tracksLoading: true }, true],
    ['playlists', { playlistsLoading: true }, true],
    ['playlists', { tracksLoading: true }, false],
    ['songs', { playlistsLoading: true }, false],
    ['home', { playlistsLoading: true }, false],
  ])('%s with %j waits: %s', (section, flags, waits) => {
    const wrapper = mountPanel(section, [], flags);
    expect([waiting(wrapper), emptyWords(wrapper)]).toEqual([waits, !waits && section !== 'home']);
    // The counter says nothing of a list that has not come yet.
    expect(wrapper.find('.counter').exists()).toBe(!('tracksLoading' in flags));
    if (waits) expect(wrapper.find('[aria-busy="true"]').exists()).toBe(true);
    wrapper.unmount();
  });
});
