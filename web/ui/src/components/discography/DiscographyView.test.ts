import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import { deferred, installFakeHost, type FakeHost } from '../../testing/fakeHost';
import { installFakeWeb, type FakeWeb } from '../../testing/fakeWeb';
import { forgetArtistBiographies } from '../../composables/useArtistBiography';
import { forgetMergedArtists } from '../../composables/useArtistEnrichment';
import { compactCount, formatDuration } from './artistText';
import DiscographyView from './DiscographyView.vue';

const ADDRESSES: Record<string, string> = {
  musicbrainz_base_url: 'http://127.0.0.1:9/mb',
  lastfm_base_url: 'http://127.0.0.1:9/lastfm',
  discogs_base_url: 'http://127.0.0.1:9/discogs',
  spotify_accounts_base_url: 'http://127.0.0.1:9/accounts',
  spotify_api_base_url: 'http://127.0.0.1:9/spotify',
};

let host: FakeHost;
let web: FakeWeb;
let credentials: Map<string, string>;
let opened: string[];

beforeAll(() => setLanguage('es'));
beforeEach(() => {
  setActivePinia(createPinia());
  forgetArtistBiographies();
  forgetMergedArtists();
  credentials = new Map();
  opened = [];
  host = installFakeHost({
    get_app_setting: ({ key }) => ADDRESSES[key as string] ?? null,
    audiodb_search_artist: () => ({ success: false, error: 'No artists found' }),
  });
  host.host.credentials = {
    get: async (entry) => credentials.get(entry) ?? null,
    set: async (entry, value) => void credentials.set(entry, value),
    delete: async (entry) => void credentials.delete(entry),
    lasting: async () => true,
  };
  host.host.openExternal = async (url) => void opened.push(url);
  web = installFakeWeb();
});
afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = '';
});

function mountView(artistName: string) {
  return mount(DiscographyView, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props: { artistName, albums: [] },
  });
}

const bio = (text: string) => ({ success: true, data: [{ strBiographyES: text }] });

describe('the artist page', () => {
  it('drops the answers for an artist the user has left', async () => {
    const late = deferred<unknown>();
    host.handle('audiodb_search_artist', ({ name }) => (name === 'Old' ? late.promise : bio('<p>New bio</p>')));
    const view = mountView('Old');
    await flushPromises();
    await view.setProps({ artistName: 'New' });
    await vi.waitFor(() => expect(view.find('.bio').text()).toBe('New bio'));
    late.resolve(bio('<p>Old bio</p>'));
    await flushPromises();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(view.find('.bio').text()).toBe('New bio');
  });

  it('never runs a script of a biography, and opens its web links outside the window', async () => {
    const w = window as unknown as { ran?: number };
    host.handle('audiodb_search_artist', () =>
      bio('<p>Hi <a href="https://band.example/">site</a> <a href="javascript:window.ran=3">bad</a></p><script>window.ran=1</script><img src="x" onerror="window.ran=2">'),
    );
    const view = mountView('Band');
    await vi.waitFor(() => expect(view.find('.bio').exists()).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(w.ran).toBeUndefined();
    expect(view.find('.bio script').exists()).toBe(false);
    expect(view.find('.bio img').attributes('onerror')).toBeUndefined();
    const [good, bad] = view.findAll('.bio a');
    await good.trigger('click');
    await bad.trigger('click');
    expect(opened).toEqual(['https://band.example/']);
    expect(w.ran).toBeUndefined();
  });

  it('shows top tracks, similar artists, the filtered discography and statistics', async () => {
    credentials.set('svt_lastfm_api_key', 'k');
    web.route('127.0.0.1:9/lastfm/2.0/', (request) => {
      const method = new URLSearchParams(request.query).get('method');
      if (method === 'artist.getInfo') return { json: { artist: { stats: { listeners: '1234567', playcount: '2500' } } } };
      if (method === 'artist.getTopTracks') return { json: { toptracks: { track: [{ name: 'Hit', album: { title: 'LP' }, listeners: '10', duration: '185000' }] } } };
      return { json: { similarartists: { artist: [{ name: 'Friend', mbid: 'm' }] } } };
    });
    web.route('127.0.0.1:9/discogs/database/search', { json: { results: [{ id: 5 }] } });
    web.route('127.0.0.1:9/discogs/artists/5/releases', {
      json: { releases: [{ title: 'Long', year: 2000, format: 'Album' }, { title: 'Short', year: 2002, format: 'Single' }] },
    });
    const view = mountView('Band');
    await vi.waitFor(() => expect(view.find('[data-section="discography"]').exists()).toBe(true));
    await flushPromises();
    expect(view.find('[data-section="top-tracks"]').text()).toContain('Hit');
    expect(view.find('[data-section="top-tracks"]').text()).toContain('3:05');
    expect(view.find('[data-section="similar"]').text()).toContain('Friend');
    expect(view.find('[data-section="similar"]').text()).toContain('Last.fm');
    expect(view.find('[data-section="statistics"]').text()).toContain('1.2M oyentes');
    expect(view.find('[data-section="statistics"]').text()).toContain('2.5K reproducciones');
    const titles = () => view.findAll('[data-section="discography"] .row-title').map((r) => r.text());
    expect(titles()).toEqual(['Short', 'Long']);
    const single = view.findAll('.filters button').find((b) => b.text() === 'Sencillos')!;
    await single.trigger('click');
    expect(titles()).toEqual(['Short']);
  });
});

describe('the page numbers', () => {
  it.each([
    [999, '999'],
    [1000, '1.0K'],
    [12345, '12.3K'],
    [1_000_000, '1.0M'],
    [2_460_000, '2.5M'],
  ])('%s reads %s', (value, text) => expect(compactCount(value)).toBe(text));

  it.each([
    [185000, '3:05'],
    [59999, '0:59'],
    [undefined, ''],
  ])('%s ms reads %s', (ms, text) => expect(formatDuration(ms)).toBe(text));
});
