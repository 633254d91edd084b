// The visual identity measured in Chromium against the real bridge: the computed styles
// of representative surfaces (glass, drop-downs, track list, menus, card rows, pills,
// the sync view, the form fields) in the light and the dark appearance, the mini
// player's room, reduced motion, and nothing of the library leaving the window at
// 800 px. Screenshots of each step go to the test artefacts.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  artefactDir,
  expectStyles as expectStylesIn,
  freshDir,
  launchBrowser,
  screenshot,
  startBridge,
  type Bridge,
  type StyleCase,
} from './support';

let root: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;

// Enough artists and albums that a home row overflows and shows its arrows.
const ARTISTS = ['Ámbar Sur', 'Ébano', 'Élan', 'Los Rayos', 'Miles Away', 'Nube Roja', 'Olas', 'Piedra', 'Quimera', 'Río'];
function catalogTrack(i: number) {
  return {
    trackUuid: `st-${i}`,
    contentId: null,
    title: `Canción ${i}`,
    artist: ARTISTS[i % ARTISTS.length],
    album: `Disco ${i % ARTISTS.length}`,
    year: 1990 + (i % ARTISTS.length),
    genres: [i % 2 ? 'Rock' : 'Jazz'],
    durationSeconds: 61 + i,
    fingerprint: null,
    metadataState: 'local_ok',
    metadataConfidence: 1,
    sourcePath: `/música/estilo/${i}.mp3`,
    fileName: `${i}.mp3`,
    extension: 'mp3',
    fileSizeBytes: 100_000 + i,
    sourceRootPath: null,
  };
}

async function show(view: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
}

const style = (selector: string, property: string) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p).trim(), property);

const expectStyles = (cases: StyleCase[]) => expectStylesIn(page, cases);

// Each shot after the colour transitions of an appearance switch have ended.
async function shootBoth(name: string): Promise<void> {
  await page.waitForTimeout(300);
  await screenshot(page, `style-${name}`);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(300);
  await screenshot(page, `style-${name}-dark`);
  await page.emulateMedia({ colorScheme: 'light' });
}

// Visible elements of the view whose box reaches past the window's right edge; the cards
// of a row's horizontal strip may lie beyond, to be scrolled to.
async function outsideWindow(): Promise<string[]> {
  return page.$$eval('.workspace *', (els) =>
    els
      .filter((el) => {
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0 || el.closest('.strip')) return false;
        return box.right > window.innerWidth + 0.5;
      })
      .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`),
  );
}

beforeAll(async () => {
  root = freshDir('style');
  bridge = await startBridge({
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
  });
  mkdirSync(join(root, 'home'), { recursive: true });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.goto(bridge.url);
  const url = page.url();
  await page.goto('about:blank');
  const tracks = Array.from({ length: 20 }, (_, i) => catalogTrack(i));
  const upsert = await page.request.post(`${bridge.origin}/ipc/catalog_upsert_tracks`, {
    data: JSON.stringify({ tracks }),
    headers: { 'Content-Type': 'application/json' },
  });
  expect([upsert.status(), await upsert.text()]).toEqual([200, expect.anything()]);
  await page.goto(url);
  await page.waitForSelector('.sidebar-entry[data-view="home"]');
  mkdirSync(artefactDir, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  expect(await bridge?.stop()).toBe(0);
  rmSync(root, { recursive: true, force: true });
});

describe('the visual identity', () => {
  it('gives the glass surfaces their blur and saturation, and the home cards their figures', async () => {
    await show('home');
    await page.waitForSelector('.section-row .arrow.right');
    await expectStyles([
      ['.sidebar', 'backdrop-filter', 'blur(14px) saturate(1.2)'],
      ['.app-header', 'backdrop-filter', 'blur(16px) saturate(1.25)'],
      ['.section-row-head h3', 'font-size', '20px'],
      ['.section-row-head h3', 'font-weight', '700'],
      ['.section-row .arrow.right', 'width', '28px'],
      ['.section-row .arrow.right', 'height', '56px'],
      ['.section-row .arrow.right', 'border-radius', '10px'],
      ['.section-row .arrow.right', 'z-index', '10'],
      ['.section-row .arrow.right', 'backdrop-filter', 'blur(8px)'],
      ['.section-row .strip > *', 'content-visibility', 'auto'],
      ['.artist-card .avatar', 'font-weight', '700'],
      ['.album-card .year', 'font-size', '10px'],
      ['.album-card .year', 'text-transform', 'uppercase'],
      ['.album-card .year', 'background-color', 'rgb(214, 0, 34)', 'rgb(252, 60, 68)'],
      ['.stat-pill', 'padding', '3px 10px'],
      ['.stat-pill', 'border-radius', '9999px'],
      ['.stat-value', 'font-weight', '700'],
      ['.stat-label', 'text-transform', 'lowercase'],
      ['.genre-card', 'border-radius', '8px'],
      ['.genre-card', 'padding', '12px 16px'],
    ]);
    await shootBoth('home');
  });

  it('opens the drop-downs as glass panels of the given fill, radius, shadow and height', async () => {
    await page.click('.queue-dropdown .header-action');
    await page.waitForSelector('.queue-dropdown .dropdown-content');
    await page.waitForTimeout(250);
    await expectStyles([
      ['.queue-dropdown .dropdown-content', 'background-color', 'rgba(255, 255, 255, 0.94)', 'rgba(30, 30, 32, 0.94)'],
      ['.queue-dropdown .dropdown-content', 'border-radius', '12px'],
      ['.queue-dropdown .dropdown-content', 'box-shadow', 'rgba(0, 0, 0, 0.12) 0px 12px 28px 0px'],
      ['.queue-dropdown .dropdown-content', 'backdrop-filter', 'blur(12px) saturate(1.18)'],
      ['.queue-dropdown .dropdown-content', 'z-index', '200'],
      // The window's height less the header less 16 px.
      ['.queue-dropdown .dropdown-content', 'max-height', `${900 - 52 - 16}px`],
    ]);
    // Dark, the panel stands out from the page behind it.
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await style('html', 'background-color')).toBe('rgb(31, 31, 31)');
    await page.emulateMedia({ colorScheme: 'light' });
    await shootBoth('queue-dropdown');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.queue-dropdown .dropdown-content', { state: 'detached' });
  });

  it('draws the songs table with tabular figures, faded disabled buttons and the track menu', async () => {
    await show('songs');
    await page.waitForSelector('.song-row');
    // With no track selected, adding the selection to the queue is disabled.
    await page.click('.bulk-actions .btn:nth-child(2)');
    await page.waitForSelector('.bulk-actions .btn:disabled');
    await expectStyles([
      ['.bulk-actions .btn:disabled', 'opacity', '0.55'],
      ['.bulk-actions .btn:disabled', 'cursor', 'not-allowed'],
    ]);
    await page.click('.song-row');
    await page.waitForSelector('.song-row.selected');
    await page.click('.song-row.selected .track-actions-button');
    await page.waitForSelector('.track-actions-menu');
    await expectStyles([
      ['.songs-table', 'font-variant-numeric', 'tabular-nums'],
      ['.song-row.selected td:first-child', 'box-shadow', 'rgb(214, 0, 34) 3px 0px 0px 0px inset', 'rgb(252, 60, 68) 3px 0px 0px 0px inset'],
      ['.song-row.selected .mark', 'width', '18px'],
      ['.song-row.selected .mark', 'background-color', 'rgb(214, 0, 34)', 'rgb(252, 60, 68)'],
      ['.track-actions-menu', 'z-index', '500'],
      ['.track-actions-menu', 'min-width', '180px'],
      ['.track-actions-menu', 'border-radius', '8px'],
      ['.track-actions-menu', 'box-shadow', 'rgba(0, 0, 0, 0.15) 0px 8px 24px 0px'],
      ['.track-actions-menu button', 'padding', '7px 10px'],
      ['.track-actions-menu button svg', 'width', '20px'],
    ]);
    await shootBoth('songs-menu');
    await page.keyboard.press('Escape');
    await page.click('.song-row.selected');
  });

  it('gives the album track list its rows, marks and badges, its gutter and its own scrolling', async () => {
    await show('albums');
    await page.click('.split-list .list-item');
    await page.waitForSelector('.track-row');
    await page.click('.track-row');
    await page.waitForSelector('.track-row.selected');
    await expectStyles([
      ['.track-file-list', 'scrollbar-gutter', 'stable'],
      ['.track-file-list', 'overflow-y', 'auto'],
      ['.track-file-list', 'overscroll-behavior-y', 'contain'],
      ['.track-file-list', 'font-variant-numeric', 'tabular-nums'],
      ['.track-row', 'min-height', '58px'],
      ['.track-row', 'border-bottom-width', '1px'],
      ['.track-row.selected', 'box-shadow', 'rgb(214, 0, 34) 3px 0px 0px 0px inset', 'rgb(252, 60, 68) 3px 0px 0px 0px inset'],
      ['.track-row .mark', 'width', '18px'],
      ['.track-row .mark', 'border-radius', '9999px'],
      ['.track-row .badge', 'border-radius', '4px'],
      ['.track-row .badge', 'font-weight', '700'],
      ['.track-row .actions > button', 'border-radius', '9999px'],
      ['.track-row .actions > button', 'width', '28px'],
      ['.album-list .list-cover', 'width', '40px'],
      ['.split-detail .detail-picture', 'width', '100px'],
    ]);
    // The list column against a detail column twice as wide.
    const [list, detail] = await page.$$eval('.panel-split > *', (cols) => cols.map((c) => c.getBoundingClientRect().width));
    expect(Math.round(detail / list)).toBe(2);
    await shootBoth('album');
    await page.click('.track-row.selected');
  });

  it('draws the playlist card with its gradient artwork and lifts it on hover', async () => {
    await show('playlists');
    await page.fill('input.playlist-name', 'Viaje largo');
    await page.press('input.playlist-name', 'Enter');
    await page.waitForSelector('.playlist-item');
    await show('home');
    await page.waitForSelector('.playlist-card');
    await expectStyles([
      ['.playlist-card', 'min-width', '300px'],
      ['.playlist-card', 'max-width', '380px'],
      ['.playlist-card .art', 'width', '110px'],
      ['.playlist-card .art', 'height', '110px'],
      ['.playlist-card .art', 'background-image', 'linear-gradient(135deg, rgb(214, 0, 34), rgb(227, 227, 230))',
        'linear-gradient(135deg, rgb(252, 60, 68), rgb(58, 58, 60))'],
    ]);
    await page.hover('.playlist-card');
    await expect.poll(() => style('.playlist-card', 'transform')).toBe('matrix(1, 0, 0, 1, 0, -2)');
    await page.locator('.playlist-card').scrollIntoViewIfNeeded();
    await shootBoth('playlist-card');
  });

  it("measures the home row's playlist cards, its see-all link and the player's room in both appearances", async () => {
    // A short name beside the long one: each card keeps its width and its artwork.
    await show('playlists');
    await page.fill('input.playlist-name', 'Mix');
    await page.press('input.playlist-name', 'Enter');
    await expect.poll(() => page.locator('.playlist-item').count()).toBe(2);
    await show('home');
    await expect.poll(() => page.locator('.playlist-card').count()).toBe(2);
    const boxes = () =>
      page.$$eval('.playlist-card', (cards) =>
        cards.map((card) => {
          const box = card.getBoundingClientRect();
          const art = card.querySelector('.art')?.getBoundingClientRect();
          return {
            name: card.querySelector('.name')?.textContent,
            wide: box.width >= 300 && box.width <= 380,
            art: art ? [art.width, art.height] : null,
          };
        }),
      );
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const card of await boxes()) expect([scheme, card]).toEqual([scheme, { name: card.name, wide: true, art: [110, 110] }]);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await expectStyles([
      ['.section-row .see-all', 'color', 'rgb(214, 0, 34)', 'rgb(252, 60, 68)'],
      ['.section-row .see-all', 'font-size', '12px'],
      // No track loaded: no room for the player.
      ['html', '--player-height', '0px'],
    ]);
    await page.evaluate(() => document.documentElement.classList.add('player-active'));
    await expectStyles([['html', '--player-height', '78px']]);
    await page.evaluate(() => document.documentElement.classList.remove('player-active'));
  });

  it('keeps room for the mini player at the bottom of each scrolling view', async () => {
    await show('home');
    await page.waitForSelector('.panel-body');
    expect(await style('.panel-body', 'padding-bottom')).toBe('24px');
    await page.evaluate(() => document.documentElement.classList.add('player-active'));
    expect(await style('.panel-body', 'padding-bottom')).toBe('102px');
    await show('albums');
    await page.waitForSelector('.track-file-list');
    expect(await style('.track-file-list', 'padding-bottom')).toBe('86px');
    await page.evaluate(() => document.documentElement.classList.remove('player-active'));
  });

  it('gives the sync view its cards, status dot and buttons', async () => {
    await show('sync');
    await page.waitForSelector('.sync-card');
    await expectStyles([
      ['.sync-card', 'border-radius', '20px'],
      ['.sync-card', 'padding', '24px'],
      ['.sync-card', 'background-image', 'linear-gradient(135deg, rgb(247, 247, 248), rgba(214, 0, 34, 0.1))',
        'linear-gradient(135deg, rgb(28, 28, 30), rgba(252, 60, 68, 0.15))'],
      ['.sync-dot', 'width', '12px'],
      ['.sync-view .pill-button', 'font-weight', '700'],
      ['.sync-view .pill-button', 'border-radius', '999px'],
    ]);
    await shootBoth('sync');
  });

  it("draws the form fields in the page's appearance: the box, the text, the open list and the engine's own parts", async () => {
    const surface = ['rgb(247, 247, 248)', 'rgb(28, 28, 30)'] as const;
    const text = ['rgb(29, 29, 31)', 'rgb(255, 255, 255)'] as const;
    const selectFill = ['rgb(247, 247, 248)', 'rgba(44, 44, 46, 0.78)'] as const;
    const selects = (scope: string): StyleCase[] => [
      [scope, 'appearance', 'none'],
      [scope, 'background-color', ...selectFill],
      [scope, 'color', ...text],
      [`${scope} option`, 'background-color', 'rgb(255, 255, 255)', 'rgb(31, 31, 31)'],
      [`${scope} option`, 'color', ...text],
    ];
    await expectStyles([
      ['html', 'color-scheme', 'light', 'dark'],
      ...selects('.sync-select'),
    ]);
    await show('settings');
    await page.waitForSelector('#settings-ffmpeg-source');
    await expectStyles([
      ...['[data-card="language"] select', '#settings-output-structure', '#settings-ffmpeg-source'].flatMap(selects),
      ...['#settings-concurrency', '#settings-acoustid-key'].flatMap((field): StyleCase[] => [
        [field, 'background-color', ...surface],
        [field, 'color', ...text],
      ]),
    ]);
    // A select under the pointer takes the darker fill in the dark appearance.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.hover('#settings-output-structure');
    await expect.poll(() => style('#settings-output-structure', 'background-color')).toBe('rgba(58, 58, 60, 0.92)');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.mouse.move(0, 0);
    await shootBoth('settings');
  });

  it('with reduced motion makes the token transitions instant and keeps the drop-downs animated', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    expect(parseFloat(await style('html', '--transition-normal'))).toBe(0);
    // Read within a frame of opening, while the panel is entering.
    const entering = await page.evaluate(async () => {
      (document.querySelector('.queue-dropdown .header-action') as HTMLElement).click();
      await new Promise((done) => requestAnimationFrame(done));
      return getComputedStyle(document.querySelector('.queue-dropdown .dropdown-content')!).transitionDuration;
    });
    expect(entering).toBe('0.18s, 0.18s');
    await page.keyboard.press('Escape');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('at 800 px lets nothing of the library views leave the window', async () => {
    await page.setViewportSize({ width: 800, height: 700 });
    for (const view of ['home', 'artists', 'albums', 'songs', 'playlists', 'sync', 'device-library']) {
      await show(view);
      await page.waitForTimeout(300);
      expect([view, await outsideWindow()]).toEqual([view, []]);
      await shootBoth(`${view}-800`);
    }
    await page.setViewportSize({ width: 1366, height: 900 });
  });
});
