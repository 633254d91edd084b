import { describe, expect, it, vi } from 'vitest';
import { createMessageCatalog, LANGUAGES, type CatalogLoader } from './index';

const shipped = import.meta.glob<Record<string, unknown>>('./locales/*.json', {
  eager: true,
  import: 'default',
});

// Every dotted key of a catalog, in catalog order.
function keysOf(tree: Record<string, unknown>, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([name, value]) =>
    value !== null && typeof value === 'object' && !Array.isArray(value)
      ? keysOf(value as Record<string, unknown>, `${prefix}${name}.`)
      : [`${prefix}${name}`],
  );
}

function countingLoaders(catalogs: Record<string, Record<string, unknown>>) {
  const calls: Record<string, number> = {};
  const loaders: Record<string, CatalogLoader> = {};
  for (const [code, catalog] of Object.entries(catalogs)) {
    loaders[code] = async () => {
      calls[code] = (calls[code] ?? 0) + 1;
      return { default: catalog };
    };
  }
  return { loaders, calls };
}

const PLURAL_KEYS = ['discography.albums', 'discography.songs', 'discography.tracks', 'playlists.tracks'];
const SECTION_KEYS = ['legal.terms.sections', 'legal.privacy.sections'];

const read = (code: string) => shipped[`./locales/${code}.json`] as Record<string, any>;

function lookup(tree: Record<string, any>, key: string): unknown {
  return key.split('.').reduce<any>((node, name) => node?.[name], tree);
}

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]!))].sort();
}

describe('the catalogs', () => {
  it('exist for exactly the seven languages, with the same keys in the same order', () => {
    expect(Object.keys(shipped).sort()).toEqual(LANGUAGES.map((l) => `./locales/${l.code}.json`).sort());
    const reference = keysOf(read('es'));
    for (const { code } of LANGUAGES.slice(1)) expect(keysOf(read(code)), code).toEqual(reference);
    expect(read('es').app.name).toBe('Sorvanta');
  });

  it.each(['es', 'en', 'ru', 'cs', 'ja', 'zh', 'de'])('%s answers no key with the key itself', async (code) => {
    const { i18n, setLanguage } = createMessageCatalog();
    await setLanguage(code);
    const raw = keysOf(read('es'))
      .filter((key) => !SECTION_KEYS.includes(key))
      .filter((key) => i18n.global.t(key, { count: 2, title: 'x' }) === key);
    expect(raw).toEqual([]);
  });

  it('hold every key of every group, 314 messages and the two section lists', () => {
    const keys = keysOf(read('es'));
    expect(keys.length).toBe(316);
    const groups: Record<string, number> = {};
    for (const key of keys) groups[key.split('.')[0]!] = (groups[key.split('.')[0]!] ?? 0) + 1;
    expect(groups).toEqual({
      app: 31, common: 21, toolbar: 17, legal: 23, settings: 48, sidebar: 10, header: 12, library: 31,
      trackActions: 6, queue: 7, transfer: 21, importModal: 9, trackList: 5, discography: 22, search: 1,
      audioDbSearch: 10, conversion: 8, playlists: 13, player: 10, deviceLibrary: 11,
    });
  });

  it('give every message the same placeholders in every language', () => {
    const reference = read('es');
    for (const { code } of LANGUAGES) {
      for (const key of keysOf(read(code)).filter((k) => !SECTION_KEYS.includes(k))) {
        const text = lookup(read(code), key);
        expect(typeof text, `${code} ${key}`).toBe('string');
        expect(placeholders(text as string), `${code} ${key}`).toEqual(placeholders(lookup(reference, key) as string));
      }
    }
  });

  it('use no message syntax but named placeholders and the plural bar', () => {
    for (const { code } of LANGUAGES) {
      const catalog = read(code);
      for (const key of keysOf(catalog).filter((k) => !SECTION_KEYS.includes(k))) {
        const text = lookup(catalog, key) as string;
        // vue-i18n would read "@" as a linked message, "|" as plural forms and
        // unbalanced braces as broken placeholders.
        expect(text, `${code} ${key}`).not.toMatch(/@|%\{|\{(?!\w+\})/);
        if (text.includes('|')) expect(PLURAL_KEYS, `${code} ${key}`).toContain(key);
      }
    }
  });

  it.each([
    ['es', 2], ['en', 2], ['ru', 2], ['cs', 2], ['de', 2], ['ja', 1], ['zh', 1],
  ])('%s writes the plural messages with %i form(s)', (code, forms) => {
    for (const key of PLURAL_KEYS) {
      expect((lookup(read(code), key) as string).split(' | '), key).toHaveLength(forms);
    }
  });

  it('carry seven terms and seven privacy sections with the same paragraph counts everywhere', () => {
    const counts = (code: string, key: string) =>
      (lookup(read(code), key) as { title: string; paragraphs: string[] }[]).map((s) => s.paragraphs.length);
    expect(counts('es', 'legal.terms.sections')).toEqual([2, 2, 1, 6, 2, 1, 1]);
    expect(counts('es', 'legal.privacy.sections')).toEqual([1, 7, 1, 1, 1, 1, 1]);
    for (const { code } of LANGUAGES) {
      for (const key of SECTION_KEYS) {
        expect(counts(code, key), `${code} ${key}`).toEqual(counts('es', key));
        for (const section of lookup(read(code), key) as { title: string; paragraphs: string[] }[]) {
          expect(section.title.trim(), `${code} ${key}`).not.toBe('');
          for (const p of section.paragraphs) expect(p.trim(), `${code} ${key}`).not.toBe('');
        }
      }
    }
  });

  it('are translations: no other language repeats the Spanish or English text of a sentence', () => {
    const es = read('es');
    const en = read('en');
    for (const { code } of LANGUAGES.slice(2)) {
      const catalog = read(code);
      const sentences = keysOf(catalog).filter((k) => {
        const text = lookup(es, k);
        return typeof text === 'string' && text.split(' ').length >= 4;
      });
      for (const key of sentences) {
        const text = lookup(catalog, key);
        expect(text, `${code} ${key}`).not.toBe(lookup(es, key));
        expect(text, `${code} ${key}`).not.toBe(lookup(en, key));
      }
    }
  });

  it('the bundled Spanish catalog loads and answers by dotted key', async () => {
    const { i18n, setLanguage } = createMessageCatalog();
    await setLanguage('es');
    expect(i18n.global.t('app.name')).toBe('Sorvanta');
  });

  it.each([
    ['es', 'discography.albums', 1, '1 álbum'],
    ['es', 'discography.albums', 0, '0 álbumes'],
    ['es', 'discography.albums', 2, '2 álbumes'],
    ['en', 'playlists.tracks', 1, '1 song'],
    ['en', 'playlists.tracks', -1, '-1 song'],
    ['en', 'playlists.tracks', 0.5, '0.5 songs'],
    ['ru', 'discography.albums', 2, '2 альбомов'],
    ['ru', 'discography.albums', 5, '5 альбомов'],
    ['ru', 'discography.albums', 1, '1 альбом'],
    ['ja', 'discography.songs', 1, '1 曲'],
    ['ja', 'discography.songs', 7, '7 曲'],
  ])('%s %s with %d reads "%s"', async (code, key, n, text) => {
    const { i18n, setLanguage } = createMessageCatalog();
    await setLanguage(code);
    expect(i18n.global.t(key, n)).toBe(text);
  });

  it('a plural message asked for without a number takes its first form with the count empty', async () => {
    const { i18n, setLanguage } = createMessageCatalog();
    await setLanguage('es');
    expect(i18n.global.t('discography.albums')).toBe(' álbum');
  });
});

describe('choosing a language', () => {
  const catalogs = {
    es: { app: { name: 'Sorvanta', only: 'solo es' }, n: { files: '{current} / {total} archivos' } },
    ja: { app: { name: 'ソルヴァンタ' } },
  };

  it('answers the key itself when the current language lacks it; no other language is asked', async () => {
    const { i18n, setLanguage } = createMessageCatalog(countingLoaders(catalogs).loaders);
    await setLanguage('es');
    expect(i18n.global.t('app.only')).toBe('solo es');
    expect(i18n.global.t('no.such.key')).toBe('no.such.key');
    await setLanguage('ja');
    expect(i18n.global.t('app.name')).toBe('ソルヴァンタ');
    expect(i18n.global.t('app.only')).toBe('app.only');
  });

  it('fills named placeholders and leaves a missing one empty', async () => {
    const { i18n, setLanguage } = createMessageCatalog(countingLoaders(catalogs).loaders);
    await setLanguage('es');
    expect(i18n.global.t('n.files', { current: 3, total: 10 })).toBe('3 / 10 archivos');
    expect(i18n.global.t('n.files', { current: 3 })).toBe('3 /  archivos');
  });

  it('loads each catalog once however often it is chosen', async () => {
    const { loaders, calls } = countingLoaders(catalogs);
    const { i18n, setLanguage } = createMessageCatalog(loaders);
    for (const code of ['es', 'ja', 'es', 'ja']) await setLanguage(code);
    expect(calls).toEqual({ es: 1, ja: 1 });
    expect(i18n.global.locale.value).toBe('ja');
  });

  it.each([
    ['a loader that fails', 'ja', 'Failed locale loading: offline'],
    ['a code without a catalog', 'xx', 'Failed locale loading: no catalog for language "xx"'],
  ])('%s is reported on the console and the language switches all the same', async (_n, code, line) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const { loaders, calls } = countingLoaders(catalogs);
    const ja = loaders.ja;
    loaders.ja = () => (fail ? Promise.reject(new Error('offline')) : ja());
    const { i18n, setLanguage } = createMessageCatalog(loaders);
    await setLanguage('es');
    await setLanguage(code);
    expect(error).toHaveBeenCalledWith(line);
    expect(i18n.global.locale.value).toBe(code);
    expect(i18n.global.t('app.name')).toBe('app.name');
    if (code === 'ja') {
      // The failure is not remembered: choosing the language again loads it.
      fail = false;
      await setLanguage('ja');
      expect(calls.ja).toBe(1);
      expect(i18n.global.t('app.name')).toBe('ソルヴァンタ');
    }
  });

  it('when switches overlap, the last one asked for wins', async () => {
    let release!: () => void;
    const { loaders } = countingLoaders(catalogs);
    const ja = loaders.ja;
    loaders.ja = () => new Promise((resolve) => (release = () => resolve(ja())));
    const { i18n, setLanguage } = createMessageCatalog(loaders);
    await setLanguage('es');
    const slow = setLanguage('ja');
    await setLanguage('es');
    release();
    await slow;
    expect(i18n.global.locale.value).toBe('es');
  });
});
