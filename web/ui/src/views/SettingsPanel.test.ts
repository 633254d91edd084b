import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { messageCatalog, setLanguage } from '../i18n';
import { installFakeHost } from '../testing/fakeHost';
import type { FfmpegStatus } from '../types/records';
import SettingsPanel from './SettingsPanel.vue';

beforeAll(() => setLanguage('es'));
afterEach(() => {
  document.body.innerHTML = '';
  delete window.__SORVANTA__;
});

const companion = { ffmpegPath: '/opt/sorvanta/lib/ffmpeg', ffprobePath: '/opt/sorvanta/lib/ffprobe' };
const status = (isCustom: boolean): FfmpegStatus => ({
  available: true,
  version: '5.1.6',
  encoders: ['aac'],
  error: null,
  isCustom,
  path: isCustom ? '/home/u/ffmpeg' : companion.ffmpegPath,
});

function mountPanel(props: Record<string, unknown> = {}) {
  return mount(SettingsPanel, {
    props: {
      ffmpegStatus: null,
      ffmpegError: null,
      fpcalcStatus: null,
      acoustidApiKey: '',
      mbToken: '',
      enrichmentError: '',
      lastFmKey: '',
      lastFmSecret: '',
      spotifyClientId: '',
      discogsConsumerKey: '',
      discogsConsumerSecret: '',
      language: 'es',
      ffmpegCustomPaths: companion,
      ...props,
    },
    global: { plugins: [messageCatalog.i18n] },
    attachTo: document.body,
  });
}

const source = (page: ReturnType<typeof mountPanel>) => (page.get('#settings-ffmpeg-source').element as HTMLSelectElement).value;

describe('the FFmpeg card', () => {
  it('tells the companion tool from a custom one by the status, not by the active paths', async () => {
    const page = mountPanel({ ffmpegStatus: status(false) });
    expect(source(page)).toBe('builtin');
    expect(page.find('.card-warning').exists()).toBe(false);
    expect(page.get('[data-detail="ffmpeg"]').text()).toBe('Usando FFmpeg incluido: 5.1.6');

    // A custom path comes into force: the selector follows, with the paths and the warning.
    await page.setProps({ ffmpegCustomPaths: { ...companion, ffmpegPath: '/home/u/ffmpeg' }, ffmpegStatus: status(true) });
    expect(source(page)).toBe('custom');
    expect(page.find('.card-warning').exists()).toBe(true);

    // Back to the companion tool: the reset answers the companion's paths again.
    await page.get('#settings-ffmpeg-source').setValue('builtin');
    expect(page.emitted('resetFfmpeg')).toHaveLength(1);
    await page.setProps({ ffmpegCustomPaths: companion, ffmpegStatus: status(false) });
    expect(source(page)).toBe('builtin');
    expect(page.find('.card-warning').exists()).toBe(false);
  });

  it('keeps the path fields open after choosing "custom" until a tool is picked', async () => {
    const page = mountPanel({ ffmpegStatus: status(false) });
    await page.get('#settings-ffmpeg-source').setValue('custom');
    expect(page.find('#settings-ffmpeg-path').exists()).toBe(true);
    expect(page.emitted('resetFfmpeg')).toBeUndefined();
  });
});

describe('the converted-files card', () => {
  it.each([
    ['0', '4'],
    ['-2', '4'],
    ['', '4'],
    ['12', '8'],
    ['3', '3'],
  ])('typing %s into "Conversiones simultáneas" leaves %s in the field once it loses focus', async (typed, shown) => {
    const page = mountPanel();
    const field = page.get('#settings-concurrency');
    (field.element as HTMLInputElement).value = typed;
    await field.trigger('change');
    await field.trigger('blur');
    expect((field.element as HTMLInputElement).value).toBe(shown);
    // Back to the start for the next case: the setting is one for the whole page.
    (field.element as HTMLInputElement).value = '4';
    await field.trigger('change');
  });
});

describe('the About card', () => {
  it.each([
    ['0f3df78', 'Sorvanta v0.1.2 (0f3df78)'],
    ['unknown', 'Sorvanta v0.1.2'],
    ['', 'Sorvanta v0.1.2'],
  ])('with the build hash "%s" reads "%s"', async (buildHash, line) => {
    installFakeHost({ get_build_info: () => ({ version: '0.1.2', buildHash, timestamp: 'unknown', gitDirty: false }) });
    const page = mountPanel();
    await flushPromises();
    expect(page.get('.about-version').text()).toBe(line);
  });
});

describe('the credential cards', () => {
  // Each card: its name, its two fields, the props that hold the stored values (a
  // secret that is never shown again has none) and the events of its buttons.
  const cards = [
    {
      card: 'lastfm',
      title: 'Last.fm',
      labels: ['Clave de API', 'Secreto compartido'],
      fields: ['#settings-lastfm-key', '#settings-lastfm-secret'],
      stored: ['lastFmKey', 'lastFmSecret'],
      save: 'saveLastFmKeys',
      clear: 'clearLastFmKeys',
    },
    {
      card: 'spotify',
      title: 'Spotify',
      labels: ['ID de cliente', 'Secreto de cliente'],
      fields: ['#settings-spotify-id', '#settings-spotify-secret'],
      stored: ['spotifyClientId', null],
      save: 'saveSpotifyKeys',
      clear: 'clearSpotifyKeys',
    },
    {
      card: 'discogs',
      title: 'Discogs',
      labels: ['Clave de consumidor', 'Secreto de consumidor'],
      fields: ['#settings-discogs-key', '#settings-discogs-secret'],
      stored: ['discogsConsumerKey', 'discogsConsumerSecret'],
      save: 'saveDiscogsKeys',
      clear: 'clearDiscogsKeys',
    },
  ] as const;

  type Card = (typeof cards)[number];
  const storedProps = (c: Card, key: string, secret: string) =>
    c.stored[1] === null ? { [c.stored[0]]: key } : { [c.stored[0]]: key, [c.stored[1]]: secret };
  const valueOf = (page: ReturnType<typeof mountPanel>, selector: string) => (page.get(selector).element as HTMLInputElement).value;
  const buttons = (page: ReturnType<typeof mountPanel>, c: Card) => page.findAll(`[data-card="${c.card}"] .card-buttons button`);

  it.each(cards)('$card: its texts, masked fields and the pill of a stored key', async (c) => {
    const page = mountPanel();
    const card = page.get(`[data-card="${c.card}"]`);
    expect(card.attributes('aria-labelledby')).toBe(`settings-${c.card}-title`);
    expect(page.get(`#settings-${c.card}-title`).text()).toBe(c.title);
    expect(card.findAll('.field-label').map((l) => [l.text(), l.attributes('for')])).toEqual([
      [c.labels[0], c.fields[0].slice(1)],
      [c.labels[1], c.fields[1].slice(1)],
    ]);
    for (const field of c.fields) {
      expect(page.get(field).attributes()).toMatchObject({ type: 'password', autocomplete: 'off', class: 'settings-field mono' });
    }
    expect(buttons(page, c).map((b) => [b.text(), b.classes()])).toEqual([
      ['Guardar', ['settings-button', 'primary']],
      ['Limpiar', ['settings-button']],
    ]);
    const pill = card.get('.status-pill');
    expect([pill.text(), pill.classes('ready')]).toEqual(['Opcional', false]);
    await page.setProps(storedProps(c, 'k1', 's1'));
    expect([pill.text(), pill.classes('ready')]).toEqual(['Guardada', true]);
  });

  it.each(cards)('$card: saves only with both fields filled, and clearing empties both before it asks', async (c) => {
    const page = mountPanel(storedProps(c, 'k1', 's1'));
    expect([valueOf(page, c.fields[0]), valueOf(page, c.fields[1])]).toEqual(['k1', c.stored[1] === null ? '' : 's1']);
    const [save, clear] = buttons(page, c);
    await page.get(c.fields[1]).setValue('  ');
    expect(save.attributes('disabled')).toBeDefined();
    await page.get(c.fields[1]).setValue(' s2 ');
    expect(save.attributes('disabled')).toBeUndefined();
    await save.trigger('click');
    expect(page.emitted(c.save)).toEqual([['k1', ' s2 ']]);
    await clear.trigger('click');
    expect(page.emitted(c.clear)).toEqual([[]]);
    expect([valueOf(page, c.fields[0]), valueOf(page, c.fields[1])]).toEqual(['', '']);
    expect(save.attributes('disabled')).toBeDefined();
  });

  it.each(cards)('$card: a stored value that changes replaces what was typed; other changes of the panel do not', async (c) => {
    const page = mountPanel(storedProps(c, 'k1', 's1'));
    await page.get(c.fields[0]).setValue('typed key');
    await page.get(c.fields[1]).setValue('typed secret');
    // The panel draws again for a change elsewhere: what was typed stays.
    await page.setProps({ enrichmentError: 'AcoustID: clave inválida' });
    await page.get('#settings-acoustid-key').setValue('otra');
    expect([valueOf(page, c.fields[0]), valueOf(page, c.fields[1])]).toEqual(['typed key', 'typed secret']);
    await page.setProps(storedProps(c, 'k2', 's2'));
    // A secret that is never shown again keeps what was typed.
    expect([valueOf(page, c.fields[0]), valueOf(page, c.fields[1])]).toEqual(['k2', c.stored[1] === null ? 'typed secret' : 's2']);
  });
});

describe('a store that keeps keys only until the program ends', () => {
  // Every card of a credential entry, with the props of a stored key and the pill it then shows.
  const stored = [
    ['acoustid', { acoustidApiKey: 'k1' }, 'Guardada'],
    ['musicbrainz', { mbToken: 't1' }, 'Conectado'],
    ['lastfm', { lastFmKey: 'k1', lastFmSecret: 's1' }, 'Guardada'],
    ['spotify', { spotifyClientId: 'k1' }, 'Guardada'],
    ['discogs', { discogsConsumerKey: 'k1', discogsConsumerSecret: 's1' }, 'Guardada'],
  ] as const;
  const note = 'Las claves se guardan solo hasta que se cierre la aplicación: no hay un almacén de claves del sistema disponible.';
  const notes = (page: ReturnType<typeof mountPanel>) =>
    Object.fromEntries(stored.map(([card]) => [card, page.findAll(`[data-card="${card}"] .card-note`).map((n) => n.text())]));

  it.each([
    ['a Secret Service', true, []],
    ['memory only', false, [note]],
  ])('with %s, every credential card keeps its pill and notes only a store in memory', async (_store, lasts, shown) => {
    const host = installFakeHost();
    host.credentialsLast = lasts;
    const page = mountPanel(Object.assign({}, ...stored.map(([, props]) => props)));
    await flushPromises();
    expect(notes(page)).toEqual(Object.fromEntries(stored.map(([card]) => [card, shown])));
    for (const [card, , pill] of stored) expect(page.get(`[data-card="${card}"] .status-pill`).text(), card).toBe(pill);
    // The other cards say nothing of it.
    expect(page.findAll('.card-note')).toHaveLength(shown.length * stored.length);
  });

  it('is said before a key is saved, in the language of the page', async () => {
    installFakeHost().credentialsLast = false;
    const page = mountPanel();
    await flushPromises();
    expect(page.get('[data-card="acoustid"] .status-pill').text()).toBe('Pendiente');
    expect(page.get('[data-card="acoustid"] .card-note').text()).toBe(note);
    await setLanguage('en');
    await flushPromises();
    expect(page.get('[data-card="lastfm"] .card-note').text()).toBe(
      'Keys are kept only until the application closes: no system keyring is available.',
    );
    await setLanguage('es');
  });

  it('is not claimed outside the program, nor when the store cannot say', async () => {
    expect(notes(mountPanel())).toEqual(Object.fromEntries(stored.map(([card]) => [card, []])));
    const host = installFakeHost();
    host.host.credentials.lasting = async () => {
      throw 'credential store: the service went away';
    };
    const page = mountPanel();
    await flushPromises();
    expect(page.findAll('.card-note')).toHaveLength(0);
  });
});
