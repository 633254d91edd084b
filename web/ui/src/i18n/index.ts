// The message catalog: seven languages, one JSON catalog each, every one its own
// bundle that is loaded the first time the language is needed and then kept.
// Spanish is the default and is loaded before the interface is first shown; it
// comes inside the page's own bundle, so that the first screen waits for no
// second request.
// There is no fallback language: a key the current language lacks answers the
// key itself.

import { createI18n } from 'vue-i18n';
import { errorText } from '../utils/errorText';

export const LANGUAGES = [
  { code: 'es', name: 'Español' },
  { code: 'en', name: 'English' },
  { code: 'ru', name: 'Русский' },
  { code: 'cs', name: 'Čeština' },
  { code: 'ja', name: '日本語' },
  { code: 'zh', name: '简体中文' },
  { code: 'de', name: 'Deutsch' },
] as const;

export const DEFAULT_LANGUAGE = 'es';

export type Catalog = Record<string, unknown>;
export type CatalogLoader = () => Promise<{ default: Catalog }>;

// One lazily imported module per language, keyed by its code; the default
// language's is already in the bundle.
const defaultCatalog = import.meta.glob<{ default: Catalog }>('./locales/es.json', { eager: true });
const bundledLoaders: Record<string, CatalogLoader> = Object.fromEntries([
  ...Object.entries(import.meta.glob<{ default: Catalog }>(['./locales/*.json', '!./locales/es.json'])),
  ...Object.entries(defaultCatalog).map(([path, module]) => [path, () => Promise.resolve(module)] as const),
].map(([path, load]) => [path.replace(/^.*\/([^/]+)\.json$/, '$1'), load]));

/**
 * The plural form for a number: with two forms, the first for 1 (or -1) and the
 * second for every other value; with one form, that form. Every language uses
 * the same rule.
 */
export function pluralForm(choice: number, forms: number): number {
  if (forms < 2) return 0;
  return Math.abs(choice) === 1 ? 0 : 1;
}

export function createMessageCatalog(loaders: Record<string, CatalogLoader> = bundledLoaders) {
  const i18n = createI18n({
    legacy: false,
    locale: DEFAULT_LANGUAGE,
    fallbackLocale: false,
    messages: {},
    missingWarn: false,
    fallbackWarn: false,
    pluralRules: Object.fromEntries(LANGUAGES.map((l) => [l.code, pluralForm])),
  });

  const loads = new Map<string, Promise<void>>();
  let latestRequest = 0;

  function load(code: string): Promise<void> {
    let pending = loads.get(code);
    if (!pending) {
      const loader = loaders[code];
      pending = loader
        ? loader().then((module) => {
            i18n.global.setLocaleMessage(code, module.default as never);
          })
        : Promise.reject(new Error(`no catalog for language "${code}"`));
      // A failed load may be tried again the next time the language is chosen.
      pending.catch(() => loads.delete(code));
      loads.set(code, pending);
    }
    return pending;
  }

  /**
   * Switches every view to the language, loading its catalog when needed. A
   * catalog that cannot be loaded is reported on the console and the language
   * is switched all the same (its texts then show their keys). When switches
   * overlap, the last one asked for wins.
   */
  async function setLanguage(code: string): Promise<void> {
    const request = ++latestRequest;
    try {
      await load(code);
    } catch (failure) {
      console.error(`Failed locale loading: ${errorText(failure)}`);
    }
    if (request === latestRequest) i18n.global.locale.value = code;
  }

  return { i18n, setLanguage };
}

export const messageCatalog = createMessageCatalog();
export const setLanguage = messageCatalog.setLanguage;
