// The frame measured in a real browser against the real bridge, in every language and
// from 700 px to 1600 px wide with tracks selected: no control leaves the window or
// hides under another, the header's row ends 16 px from the right, the side bar stays
// (collapsed when narrow) and leads to every view, no card text clips its accents, and
// the activity centre's cancel stays within reach while the import dialog is open.
// Screenshots of every language, light and dark, at 800 and 1366 px are kept.
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ACCENTED_TRACKS, crowding, cutGlyphs, inPageScript } from './pageMeasures';
import { afterOpening, answerNextDialog, artefactDir, freshDir, invokeIn, launchBrowser, makeNoiseTrack, startBridge, type Bridge } from './support';

let root: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;

const webUi = fileURLToPath(new URL('../../web/ui', import.meta.url));

const LANGUAGES = ['es', 'en', 'ru', 'cs', 'ja', 'zh', 'de'];
const WIDTHS = [700, 800, 1181, 1366, 1600];
const SHOT_WIDTHS = [800, 1366];

// Names whose capital accents reach above the cap height.
const NAMES: [string, string][] = [
  ['Ámbar Sur', 'Ébano'],
  ['Élan', 'Águila Ñandú'],
  ['Ígneo', 'Órbita Úrsula'],
];

function libraryTrack(n: number, artist: string, album: string) {
  const name = `pista ${n}.mp3`;
  return {
    id: `track_${String(n).padStart(16, '0')}`,
    title: `Canción ${n}`,
    artist,
    album,
    sourcePath: `/music/${name}`,
    fileName: name,
    extension: 'mp3',
    fileSizeBytes: 1000 + n,
    sha256: '',
    folderPath: '/music',
    folderName: 'music',
  };
}

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => invokeIn<T>(page, cmd, args);

interface Measure {
  outside: string[];
  covered: string[];
  headerEnd: number;
  width: number;
  sidebarWidth: number;
  clipped: string[];
}

// Every visible control of the page: its box must lie in the window (the part a scroller
// shows of it, for controls inside a scrolling area) and be the element found at its own
// centre. Card texts must leave room for the accents their overflow would cut.
async function measure(): Promise<Measure> {
  return page.evaluate(() => {
    const name = (el: Element) =>
      `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}[${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 30)}]`;
    const visibleBox = (el: Element): DOMRect | null => {
      let box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return null;
      if (getComputedStyle(el).visibility === 'hidden') return null;
      for (let a = el.parentElement; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        const scrolls = /(auto|scroll)/.test(style.overflowX + style.overflowY);
        if (!scrolls) continue;
        const clip = a.getBoundingClientRect();
        const left = Math.max(box.left, clip.left);
        const right = Math.min(box.right, clip.right);
        const top = Math.max(box.top, clip.top);
        const bottom = Math.min(box.bottom, clip.bottom);
        // Scrolled out of sight: reached by scrolling, not lost.
        if (right - left < 1 || bottom - top < 1) return null;
        box = new DOMRect(left, top, right - left, bottom - top);
      }
      return box;
    };
    const outside: string[] = [];
    const covered: string[] = [];
    for (const el of document.querySelectorAll('button, select, input, a[href], [role="button"]')) {
      const box = visibleBox(el);
      if (!box) continue;
      if (box.left < -0.5 || box.top < -0.5 || box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) {
        outside.push(`${name(el)} ${Math.round(box.left)}..${Math.round(box.right)} of ${innerWidth}`);
        continue;
      }
      if (!el.closest('.app-header, .sidebar')) continue;
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !(el === hit || el.contains(hit))) covered.push(`${name(el)} under ${hit ? name(hit) : 'nothing'}`);
    }
    const ends = [...document.querySelectorAll('.header-actions > *')]
      .map((el) => el.getBoundingClientRect())
      .filter((r) => r.width > 0)
      .map((r) => r.right);

    // Where the text's baseline lies, and how far the accented capitals reach above it.
    const canvas = document.createElement('canvas').getContext('2d')!;
    const clipped: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('.artist-card *, .album-card *, .playlist-card *')) {
      const style = getComputedStyle(el);
      if (style.overflow === 'visible' || !el.textContent?.trim() || el.children.length > 0) continue;
      const probe = document.createElement('span');
      probe.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
      el.appendChild(probe);
      const baseline = probe.getBoundingClientRect().bottom;
      probe.remove();
      // Canvas metrics come in whole pixels: measured a hundred times larger.
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${parseFloat(style.fontSize) * 100}px ${style.fontFamily}`;
      const reach = canvas.measureText('ÁÉÍÓÚÑ').actualBoundingBoxAscent / 100;
      const top = el.getBoundingClientRect().top + parseFloat(style.borderTopWidth);
      if (baseline - reach < top - 0.5) clipped.push(`${name(el)} ink ${(top - (baseline - reach)).toFixed(2)} px above`);
    }
    return {
      outside,
      covered,
      headerEnd: Math.max(...ends),
      width: innerWidth,
      sidebarWidth: document.querySelector('.sidebar')?.getBoundingClientRect().width ?? 0,
      clipped,
    };
  });
}

// Two frames: the header's size observer and Vue have answered the new width.
const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function openView(view: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  // A wait of Playwright's own rather than expect.poll: the hooks open views too.
  await page.waitForSelector(`.workspace-content[data-view="${view}"]`, { timeout: 10_000 });
}

// The language chosen in the settings, until the page is drawn in it: its texts switch
// once the language's catalogue has loaded, which may come after the setting is stored.
async function switchLanguage(language: string): Promise<void> {
  await openView('settings');
  await page.selectOption('[data-card="language"] select', language);
  await page.waitForFunction(
    (title) => document.querySelector('#settings-language-title')?.textContent === title,
    languageTitle(language),
    { timeout: 10_000 },
  );
}

const languageTitle = (language: string): string =>
  JSON.parse(readFileSync(join(webUi, 'src', 'i18n', 'locales', `${language}.json`), 'utf8')).settings.language.title;

beforeAll(async () => {
  root = freshDir('layout');
  const home = join(root, 'home');
  mkdirSync(join(home, 'Music', 'Nuevas'), { recursive: true });
  makeNoiseTrack(join(home, 'Music', 'Nuevas', 'nueva.mp3'), { title: 'Nueva', artist: 'Ébano' }, 1);
  mkdirSync(join(home, 'Music', 'Acentos'));
  ACCENTED_TRACKS.forEach(([title, artist, album], i) =>
    makeNoiseTrack(join(home, 'Music', 'Acentos', `${i}.mp3`), { title, artist, album }, 1, i + 2),
  );
  bridge = await startBridge({ HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  // No transitions: each width is measured as it ends up.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);
  const tracks = NAMES.flatMap(([artist, album], i) => [libraryTrack(2 * i + 1, artist, album), libraryTrack(2 * i + 2, artist, album)]);
  await page.evaluate((list) => localStorage.setItem('svt_tracks', JSON.stringify(list)), tracks);
  await page.reload();
  await page.waitForSelector('.artist-card');
  mkdirSync(artefactDir, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  expect(await bridge?.stop()).toBe(0);
  rmSync(root, { recursive: true, force: true });
});

describe('the frame at every width', () => {
  // One test per language: each walks its ten layouts and four screenshots within its own
  // time, and a failure names its language.
  describe('keeps every control in the window and within reach, with tracks selected', () => {
    beforeAll(async () => {
      await openView('songs');
      await page.click('.bulk-actions .btn >> nth=0');
      await page.waitForSelector('.header-tray');
    });

    afterAll(async () => {
      await page.setViewportSize({ width: 1600, height: 960 });
      await switchLanguage('es');
      await openView('home');
    });

    it.each(LANGUAGES)('in %s', async (language) => {
      await switchLanguage(language);
      await expect.poll(async () => (await invoke('get_app_setting', { key: 'language' })) ?? 'es').toBe(language);
      const problems: string[] = [];
      for (const view of ['home', 'songs']) {
        for (const width of WIDTHS) {
          await page.setViewportSize({ width, height: 960 });
          // The side bar leads to the view at every width.
          await openView(view);
          await settle();
          const m = await measure();
          const at = `${language} ${view} ${width}px`;
          problems.push(...m.outside.map((p) => `${at}: outside: ${p}`));
          problems.push(...m.covered.map((p) => `${at}: covered: ${p}`));
          problems.push(...m.clipped.map((p) => `${at}: clipped: ${p}`));
          // No text of the page cut above or below its glyphs, had it capital accents and
          // descenders, and none of the songs table or the header's badges on another.
          problems.push(...((await page.evaluate(inPageScript(cutGlyphs, 'body', 'ÁÉÑÇgjpq'))) as string[]).map((p) => `${at}: cut: ${p}`));
          problems.push(...(await page.evaluate(crowding)).map((p) => `${at}: crowded: ${p}`));
          if (Math.abs(m.width - 16 - m.headerEnd) > 1) problems.push(`${at}: the header's row ends at ${m.headerEnd}`);
          // Below the breakpoint the side bar stays, collapsed.
          const sidebar = width <= 860 ? 60 : 244;
          if (Math.round(m.sidebarWidth) !== sidebar) problems.push(`${at}: side bar ${m.sidebarWidth} px wide`);
          if (view === 'home' && SHOT_WIDTHS.includes(width)) {
            await page.screenshot({ path: join(artefactDir, `layout-${language}-${width}.png`) });
            await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: 'dark' });
            await page.screenshot({ path: join(artefactDir, `layout-${language}-${width}-dark.png`) });
            await page.emulateMedia({ reducedMotion: 'reduce', colorScheme: 'light' });
          }
        }
      }
      expect(problems).toEqual([]);
    });
  });

  it('with the import dialog open, the running import is cancelled from the activity centre with the mouse', async () => {
    for (const width of [1600, 800]) {
      await page.setViewportSize({ width, height: 960 });
      await answerNextDialog(page, bridge, join(root, 'home', 'Music', 'Nuevas'));
      await page.click('.header-action[data-action="folder"]');
      await page.waitForSelector('.import-modal');
      const job = await invoke<{ id: string }>('enqueue_job', {
        request: { jobType: 'parse', totalCount: 10, message: 'Leyendo metadata…', cancellable: true },
      });
      if (width <= 860) {
        // Collapsed, the ring stands for the jobs; opening the side bar is not possible, so
        // the ring must be within reach at least.
        await page.waitForSelector('.activity-summary');
        const hit = await page.evaluate(() => {
          const ring = document.querySelector('.activity-summary')!.getBoundingClientRect();
          const el = document.elementFromPoint(ring.left + ring.width / 2, ring.top + ring.height / 2);
          return !!el?.closest('.activity-summary');
        });
        expect(hit, `${width}px`).toBe(true);
        await invoke('update_job', { request: { id: job.id, state: 'cancelled' } });
      } else {
        const cancel = `.activity-row[data-job-id="${job.id}"] .activity-action.cancel`;
        await page.waitForSelector(cancel);
        // A real click: Playwright refuses it when another element would receive it.
        await page.click(cancel, { timeout: 5_000 });
        await expect
          .poll(async () => (await invoke<{ id: string; state: string }[]>('list_jobs')).find((j) => j.id === job.id)?.state)
          .toBe('cancelled');
      }
      await page.click('.import-modal .close, .import-foot .btn:not(.primary)');
      await expect.poll(() => page.$('.import-modal').then((m) => m === null)).toBe(true);
    }
  });

  // The lists where names with capital accents meet their boxes, in the window's first
  // size and at 800 px, then the songs view with those names selected.
  it.each([1600, 800])('at %i px, the import list, the album and artist lists and the queue draw whole letters, the songs view is not crowded', async (width) => {
    await page.setViewportSize({ width, height: 960 });
    const cut: Record<string, string[]> = {};
    await answerNextDialog(page, bridge, join(root, 'home', 'Music', 'Acentos'));
    await page.click('.header-action[data-action="folder"]');
    await page.waitForSelector('.import-modal .folder');
    await page.click('.import-foot .btn.primary');
    await page.waitForSelector('.import-modal .close');
    await afterOpening(page, '.import-modal');
    cut.import = await page.evaluate(cutGlyphs, '.import-modal');
    await page.screenshot({ path: join(artefactDir, `letters-import-${width}.png`) });
    await page.click('.import-foot .btn.primary');
    for (const view of ['albums', 'artists']) {
      await openView(view);
      await page.click('.split-list .list-item >> nth=0');
      await settle();
      cut[view] = await page.evaluate(cutGlyphs, '.workspace');
      await page.screenshot({ path: join(artefactDir, `letters-${view}-${width}.png`) });
    }
    await openView('songs');
    await page.click('.bulk-actions .btn >> nth=0');
    await page.click('.bulk-actions .btn >> nth=2');
    await page.click('.queue-dropdown .header-action');
    await page.waitForSelector('.queue-dropdown .queue-track-title');
    await afterOpening(page, '.queue-dropdown .dropdown-content');
    cut.queue = await page.evaluate(cutGlyphs, '.queue-dropdown');
    await page.screenshot({ path: join(artefactDir, `letters-queue-${width}.png`) });
    await page.click('.queue-dropdown .header-action');
    await page.waitForSelector('.queue-dropdown .dropdown-content', { state: 'detached' });
    cut.songs = await page.evaluate(cutGlyphs, '.workspace');
    const crowded = await page.evaluate(crowding);
    await page.screenshot({ path: join(artefactDir, `letters-songs-${width}.png`) });
    expect({ cut, crowded }).toEqual({ cut: { import: [], albums: [], artists: [], queue: [], songs: [] }, crowded: [] });
  });
});
