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

describe('the catalogs', () => {
  it('exist for exactly the seven languages, with the same keys in the same order', () => {
    expect(Object.keys(shipped).sort()).toEqual(LANGUAGES.map((l) => `./locales/${l.code}.json`).sort());
    const read = (code: string) => shipped[`./locales/${code}.json`] as Record<string, any>;
    const reference = keysOf(read('es'));
    for (const { code } of LANGUAGES) expect(keysOf(read(code)), code).toEqual(reference);
    expect(read('es').app.name).toBe('Sorvanta');
  });

  it('the bundled Spanish catalog loads and answers by dotted key', async () => {
    const { i18n, setLanguage } = createMessageCatalog();
    await setLanguage('es');
    expect(i18n.global.t('app.name')).toBe('Sorvanta');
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
