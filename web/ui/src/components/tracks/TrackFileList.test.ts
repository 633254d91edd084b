import { mount } from '@vue/test-utils';
import { beforeAll, describe, expect, it } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import { track } from '../../testing/fixtures';
import type { AlbumOption, LookupCandidate } from '../../types/library';
import TrackActionsMenu from './TrackActionsMenu.vue';
import TrackFileList from './TrackFileList.vue';

beforeAll(() => setLanguage('es'));

function option(title: string, year?: number, releaseType?: string): AlbumOption {
  return { releaseGroupId: `rg-${title}`, title, year, releaseType, releaseIds: [] };
}
function candidate(albumOptions: AlbumOption[]): LookupCandidate {
  return { score: 0.8, title: 'Found', artist: 'Someone', album: 'The Album', genres: ['Pop'], albumOptions };
}

function mountList(lookupCache: Record<string, LookupCandidate>) {
  return mount(TrackFileList, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props: {
      tracks: [track('a', { genres: ['Rock', 'Pop', 'Jazz', 'Folk'], year: 1999, fileSizeBytes: 1536, extension: 'flac' })],
      selectedTrackIds: ['a'],
      lookupCache,
      convertedByTrackId: new Map([['a', { id: 'a', codec: 'aac', fileSizeBytes: 2 * 1024 * 1024 }]]),
    },
  });
}

describe('the track list', () => {
  it('shows the row lines, the converted badge and the selection mark', () => {
    const wrapper = mountList({});
    expect(wrapper.find('.mark').text()).toBe('✓');
    expect(wrapper.find('.badge').text()).toBe('AAC');
    const lines = wrapper.findAll('.line').map((l) => l.text());
    expect(lines).toEqual(['Artist · Album · 1999', 'Rock · Pop · Jazz · 1.5 KB · FLAC → 2.0 MB convertido']);
    wrapper.unmount();
  });

  it('applies the only album option without offering a choice', async () => {
    const wrapper = mountList({ a: candidate([option('Solo', 2001)]) });
    await wrapper.find('.result-button').trigger('click');
    const drop = document.querySelector('.lookup-dropdown')!;
    expect(drop.querySelector('select')).toBeNull();
    expect(drop.querySelector('.lookup-album')!.textContent).toBe('The Album');
    (drop.querySelector('.lookup-apply') as HTMLElement).click();
    await wrapper.vm.$nextTick();
    expect(wrapper.emitted('applyLookup')).toEqual([['a', option('Solo', 2001)]]);
    expect(document.querySelector('.lookup-dropdown')).toBeNull();
    wrapper.unmount();
  });

  it('offers several options, keeps the choice made, and closes when another drop-down opens', async () => {
    const options = [option('First', 1990, 'Album'), option('Second'), option('Third', 2005)];
    const wrapper = mountList({ a: candidate(options) });
    await wrapper.find('.result-button').trigger('click');
    const select = document.querySelector('.lookup-dropdown select') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent!.trim())).toEqual(['First (1990) — Album', 'Second', 'Third (2005)']);
    select.value = '2';
    select.dispatchEvent(new Event('change'));
    await wrapper.vm.$nextTick();
    window.dispatchEvent(new CustomEvent('dropdown-opened', { detail: 'queue' }));
    await wrapper.vm.$nextTick();
    expect(document.querySelector('.lookup-dropdown')).toBeNull();
    await wrapper.find('.result-button').trigger('click');
    expect((document.querySelector('.lookup-dropdown select') as HTMLSelectElement).value).toBe('2');
    (document.querySelector('.lookup-apply') as HTMLElement).click();
    await wrapper.vm.$nextTick();
    expect(wrapper.emitted('applyLookup')).toEqual([['a', options[2]]]);
    wrapper.unmount();
  });
});

describe('the track menu', () => {
  it.each([
    [{}, ['convert', 'queue', 'playlist', 'identify', 'remove']],
    [{ showPlay: true, isConverted: true }, ['play', 'queue', 'playlist', 'identify', 'remove']],
    [{ showQueue: false, showIdentify: false, showRemove: false }, ['convert', 'playlist']],
  ])('with %j offers %j, each emitting its event and closing', async (props, events) => {
    const wrapper = mount(TrackActionsMenu, { attachTo: document.body, props, global: { plugins: [messageCatalog.i18n] } });
    for (const name of events) {
      await wrapper.find('.track-actions-button').trigger('click');
      const items = [...document.querySelectorAll('.track-actions-menu button')];
      expect(items).toHaveLength(events.length);
      (items[events.indexOf(name)] as HTMLElement).click();
      await wrapper.vm.$nextTick();
      expect(document.querySelector('.track-actions-menu')).toBeNull();
    }
    expect(Object.keys(wrapper.emitted()).filter((k) => events.includes(k)).sort()).toEqual([...events].sort());
    wrapper.unmount();
  });

  it('in the track list holds play, convert, add to queue, add to playlist and remove', async () => {
    const wrapper = mount(TrackFileList, {
      attachTo: document.body,
      global: { plugins: [messageCatalog.i18n] },
      props: { tracks: [track('a')], selectedTrackIds: [], lookupCache: {}, convertedByTrackId: new Map() },
    });
    await wrapper.find('.track-actions-button').trigger('click');
    const items = [...document.querySelectorAll('.track-actions-menu button')].map((b) => b.textContent!.trim());
    expect(items).toEqual(['Reproducir', 'Convertir', 'Añadir a la cola', 'Añadir a la playlist', 'Quitar de la biblioteca']);
    wrapper.unmount();
  });

  it('closes on Escape and on a click outside', async () => {
    const wrapper = mount(TrackActionsMenu, { attachTo: document.body, global: { plugins: [messageCatalog.i18n] } });
    await wrapper.find('.track-actions-button').trigger('click');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await wrapper.vm.$nextTick();
    expect(document.querySelector('.track-actions-menu')).toBeNull();
    await wrapper.find('.track-actions-button').trigger('click');
    document.body.click();
    await wrapper.vm.$nextTick();
    expect(document.querySelector('.track-actions-menu')).toBeNull();
    wrapper.unmount();
  });
});
