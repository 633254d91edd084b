// The service keys in Chromium against the real bridge, across a restart of the bridge:
// with a Secret Service (a private one) a key shown as saved is there again after the
// restart; with memory only, each credential card says that keys last until the program
// ends, and after the restart the key is gone as the card said. No key reaches a file of
// the program or its error output.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { freshDir, launchBrowser, NO_SESSION_BUS, startBridge, startPrivateKeyring, type PrivateKeyring } from './support';

const NOTE = 'Las claves se guardan solo hasta que se cierre la aplicación: no hay un almacén de claves del sistema disponible.';
const FALLBACK = 'no Secret Service answers; credentials are kept in memory until the program ends';
const ACOUSTID_KEY = 'clave-acoustid-7Xq';
const LASTFM = ['clave-lastfm-3Fz', 'secreto-lastfm-9Kw'] as const;
const CARDS = ['acoustid', 'musicbrainz', 'lastfm', 'spotify', 'discogs'];

let browser: Awaited<ReturnType<typeof launchBrowser>>;
let keyring: PrivateKeyring;

beforeAll(async () => {
  browser = await launchBrowser();
  keyring = await startPrivateKeyring(freshDir('keyring'));
}, 30_000);

afterAll(async () => {
  await browser?.close();
  await keyring?.close();
});

// What the settings view shows of the keys: the AcoustID and Last.fm fields and pills,
// and which credential cards carry the note.
async function shown(page: Page) {
  return page.evaluate((cards) => {
    const value = (sel: string) => (document.querySelector(sel) as HTMLInputElement).value;
    const pill = (card: string) => document.querySelector(`[data-card="${card}"] .status-pill`)!.textContent!.trim();
    return {
      acoustid: [value('#settings-acoustid-key'), pill('acoustid')],
      lastfm: [value('#settings-lastfm-key'), value('#settings-lastfm-secret'), pill('lastfm')],
      notes: cards.filter((c) => document.querySelector(`[data-card="${c}"] .card-note`)).map((c) =>
        document.querySelector(`[data-card="${c}"] .card-note`)!.textContent),
    };
  }, CARDS);
}

async function openSettings(url: string): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(url);
  await page.click('.sidebar-entry[data-view="settings"]');
  await page.waitForSelector('#settings-acoustid-key');
  return page;
}

// Every file below `dir` that holds `text`.
function filesHolding(dir: string, text: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .map((name) => join(dir, name))
    .filter((path) => statSync(path).isFile() && readFileSync(path).includes(text));
}

describe('keys saved in the settings, across a restart of the bridge', () => {
  const notes = (shown: boolean) => (shown ? CARDS.map(() => NOTE) : []);
  it.each([
    ['a Secret Service', true],
    ['memory only', false],
  ] as const)('with %s', async (_name, lasting) => {
    const root = freshDir('credentials');
    const env = {
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CONFIG_HOME: join(root, 'config'),
      DBUS_SESSION_BUS_ADDRESS: lasting ? keyring.address : NO_SESSION_BUS,
    };
    let bridge = await startBridge(env);
    let page = await openSettings(bridge.url);
    expect(await page.evaluate(() => window.__SORVANTA__!.credentials.lasting())).toBe(lasting);
    await expect.poll(() => shown(page)).toEqual({ acoustid: ['', 'Pendiente'], lastfm: ['', '', 'Opcional'], notes: notes(!lasting) });

    await page.fill('#settings-acoustid-key', ACOUSTID_KEY);
    await page.click('[data-card="acoustid"] .settings-button.primary');
    await page.fill('#settings-lastfm-key', LASTFM[0]);
    await page.fill('#settings-lastfm-secret', LASTFM[1]);
    await page.click('[data-card="lastfm"] .settings-button.primary');
    // Saved: the pill says so in both stores, and the note stays where the store ends with the program.
    await expect
      .poll(() => shown(page))
      .toEqual({ acoustid: [ACOUSTID_KEY, 'Guardada'], lastfm: [...LASTFM, 'Guardada'], notes: notes(!lasting) });
    await page.close();
    const firstErrors = bridge.stderr();
    expect(await bridge.stop()).toBe(0);

    bridge = await startBridge(env);
    try {
      page = await openSettings(bridge.url);
      const after = lasting
        ? { acoustid: [ACOUSTID_KEY, 'Guardada'], lastfm: [...LASTFM, 'Guardada'], notes: [] }
        : { acoustid: ['', 'Pendiente'], lastfm: ['', '', 'Opcional'], notes: notes(true) };
      await expect.poll(() => shown(page)).toEqual(after);
      // Where the note is, the fallback was said on standard error too; no key ever was.
      const errors = firstErrors + bridge.stderr();
      expect(errors.includes(FALLBACK)).toBe(!lasting);
      for (const secret of [ACOUSTID_KEY, ...LASTFM]) {
        expect(errors).not.toContain(secret);
        expect(filesHolding(root, secret)).toEqual([]);
      }
      await page.close();
    } finally {
      await bridge.stop();
    }
  }, 60_000);
});
