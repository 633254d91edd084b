import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { beforeAll, describe, expect, it } from 'vitest';
import { messageCatalog, setLanguage } from '../i18n';
import { track } from '../testing/fixtures';
import type { LibraryTrack, PlaylistRecord, TrackWithMetadata } from '../types/library';
import { groupAlbums, groupArtists } from '../utils/libraryGroups';
import LibraryPanel from '../components/library/LibraryPanel.vue';
import ImportModal from '../components/import/ImportModal.vue';

beforeAll(() => setLanguage('es'));

const COUNT = 120;
// Distinct artists and albums, so that each split list is as long as the library.
const library: LibraryTrack[] = Array.from({ length: COUNT }, (_, i) => {
  const n = String(i).padStart(4, '0');
  return track(`t${n}`, { title: `Song ${n}`, artist: `Artist ${n}`, album: `Album ${n}`, year: null });
});
const imported: TrackWithMetadata[] = library.map((t) => ({
  id: t.id, path: t.sourcePath, fileName: t.fileName, extension: 'mp3', fileSizeBytes: 2048,
  title: t.title, artist: t.artist, album: t.album ?? null, duration: 1, sha256: 'x',
}));

function panel(section: string) {
  return mount(LibraryPanel, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props: {
      section, searchQuery: '', hasTracks: true, filteredTracks: library,
      filteredTracksByAlbum: groupAlbums(library), filteredArtists: groupArtists(library),
      selectedTrackIds: [], folderTabs: [], selectedFolderTabId: 'all', getTabCount: () => 0,
      playlists: [] as PlaylistRecord[], selectedPlaylistId: null, newPlaylistName: '',
    },
  });
}

function importList() {
  return mount(ImportModal, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props: { isOpen: true, scanPhase: 'done', metadataPhase: 'done', folderScanResult: null,
      tracksWithMetadata: imported, metadataProgress: { current: COUNT, total: COUNT } },
  });
}

const focused = () => document.activeElement as HTMLElement;

async function press(key: string, times = 1): Promise<void> {
  for (let i = 0; i < times; i += 1) {
    focused().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    await flushPromises();
  }
}

// Name, mount, the scrolling element, a row, a row's text, the row height.
const cases: [string, () => VueWrapper, string, string, (row: HTMLElement) => string, number][] = [
  ['the songs table', () => panel('songs'), '.songs-scroll', '.song-row', (r) => r.querySelector('.cell-title')!.textContent!, 52],
  ['the artists list', () => panel('artists'), '.split-list', '.list-item', (r) => r.querySelector('.item-name')!.textContent!, 60],
  ['the albums list', () => panel('albums'), '.split-list', '.list-item', (r) => r.querySelector('.item-name')!.textContent!, 60],
  ['the imported files', importList, '.files', '.file', (r) => r.querySelector('.file-title')!.textContent!, 52],
];

describe('arrow keys in windowed lists', () => {
  it.each(cases)('walk %s from end to end, past the rendered window', async (_name, make, scroller, rowSelector, textOf, rowHeight) => {
    const wrapper = make();
    const container = wrapper.find(scroller).element as HTMLElement;
    const rendered = container.querySelectorAll(rowSelector).length;
    expect(rendered).toBeLessThan(COUNT / 2);
    const first = container.querySelector<HTMLElement>(rowSelector)!;
    first.focus();
    expect(focused()).toBe(first);

    // Past the window: the focus keeps moving one row per key, the list scrolls along.
    await press('ArrowDown', rendered + 5);
    expect(Number(focused().dataset.rowIndex)).toBe(rendered + 5);
    expect(focused().matches(rowSelector)).toBe(true);
    expect(container.scrollTop).toBeGreaterThan(0);
    expect(textOf(focused())).toMatch(new RegExp(String(rendered + 5).padStart(4, '0')));

    // The ends hold: up stops at the first row, down at the last.
    await press('ArrowUp', rendered + 8);
    expect(focused().dataset.rowIndex).toBe('0');
    expect(container.scrollTop).toBe(0);
    // Scrolled to the end (the page without layout counts a view of 1200 px).
    container.scrollTop = COUNT * rowHeight - 1200;
    container.dispatchEvent(new Event('scroll'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const rows = container.querySelectorAll<HTMLElement>(rowSelector);
    rows[rows.length - 3].focus();
    await press('ArrowDown', 4);
    expect(focused().dataset.rowIndex).toBe(String(COUNT - 1));
    expect(textOf(focused())).toMatch(new RegExp(String(COUNT - 1).padStart(4, '0')));
    wrapper.unmount();
  });

  it('leave keys with modifiers and keys on controls inside a row alone', async () => {
    const wrapper = panel('songs');
    const row = wrapper.find('.song-row').element as HTMLElement;
    row.focus();
    const shifted = new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true, bubbles: true, cancelable: true });
    row.dispatchEvent(shifted);
    await flushPromises();
    expect(shifted.defaultPrevented).toBe(false);
    expect(focused()).toBe(row);
    const menu = row.querySelector<HTMLElement>('.col-actions button')!;
    menu.focus();
    const inside = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true });
    menu.dispatchEvent(inside);
    await flushPromises();
    expect(inside.defaultPrevented).toBe(false);
    expect(focused()).toBe(menu);
    wrapper.unmount();
  });

  it('from the imported files list itself, down goes to its first row in view', async () => {
    const wrapper = importList();
    const container = wrapper.find('.files').element as HTMLElement;
    container.focus();
    await press('ArrowDown');
    expect(focused().dataset.rowIndex).toBe('0');
    container.scrollTop = 52 * 30;
    container.dispatchEvent(new Event('scroll'));
    container.focus();
    await press('ArrowDown');
    expect(focused().dataset.rowIndex).toBe('30');
    wrapper.unmount();
  });
});
