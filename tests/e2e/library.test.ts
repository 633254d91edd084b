// The library as a user walks it, in Chromium against the real bridge: a folder import
// through the dialog from its summary to done, a drop import, the home view's statistics
// and genre cards, the songs table sorted and searched, playlists kept in the catalog, a
// restart that keeps the library, and the sections while the catalog has not answered.
// Screenshots of the steps go to the test artefacts.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildDir, freshDir, launchBrowser, standInFpcalc, startBridge, type Bridge } from './support';

let root: string;
let home: string;
let env: Record<string, string>;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');

// A few seconds of tagged noise; the sizes differ so that sorting by size is visible.
function makeTrack(path: string, title: string, artist: string, album: string, seconds: number): void {
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:a=0.2`,
    '-metadata', `title=${title}`, '-metadata', `artist=${artist}`, '-metadata', `album=${album}`,
    '-c:a', 'libmp3lame', '-b:a', '64k', path,
  ]);
}

async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([c, a]) => window.__SORVANTA__!.invoke(c, a), [cmd, args] as const) as Promise<T>;
}

// The bridge keeps an answer until the next dialog asks for it.
async function answerNextDialog(answer: unknown): Promise<void> {
  const res = await page.request.post(`${bridge.origin}/test/dialog-answer`, {
    data: JSON.stringify(answer),
    headers: { 'Content-Type': 'application/json' },
  });
  expect(res.status()).toBe(200);
}

async function openPage(): Promise<void> {
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);
}

async function show(view: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await page.waitForSelector(`.library-panel[data-section="${view}"]`);
}

async function shootIn(view: Page, name: string): Promise<void> {
  mkdirSync(artefacts, { recursive: true });
  await view.screenshot({ path: join(artefacts, `${name}.png`) });
}

const shoot = (name: string) => shootIn(page, name);

const songTitles = () => page.$$eval('.songs-table tbody .song-row .cell-title', (cells) => cells.map((c) => c.textContent));

beforeAll(async () => {
  root = freshDir('library');
  home = join(root, 'home');
  mkdirSync(join(home, 'Music', 'Rock'), { recursive: true });
  mkdirSync(join(home, 'Music', 'Jazz'), { recursive: true });
  makeTrack(join(home, 'Music', 'Rock', 'uno.mp3'), 'Uno', 'Los Rayos', 'Tormenta', 3);
  makeTrack(join(home, 'Music', 'Rock', 'dos.mp3'), 'Dos', 'Los Rayos', 'Tormenta', 1);
  makeTrack(join(home, 'Music', 'Rock', 'tres.mp3'), 'Tres', 'Ana Belén', 'Canciones', 2);
  makeTrack(join(home, 'Music', 'Jazz', 'blue.mp3'), 'Blue Night', 'Miles Away', 'Late', 2);
  env = { HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') };
  bridge = await startBridge(env);
  browser = await launchBrowser();
  await openPage();
});

afterAll(async () => {
  await browser?.close();
  await bridge?.stop();
  rmSync(root, { recursive: true, force: true });
});

describe('importing', () => {
  it('imports a folder through the dialog, from its summary to done, with the job finished and the catalog written', async () => {
    await answerNextDialog(join(home, 'Music', 'Rock'));
    await page.click('.header-action[data-action="folder"]');
    await page.waitForSelector('.import-modal .folder');
    expect(await page.textContent('.import-title')).toBe('1 carpetas · 3 canciones');
    expect(await page.textContent('.import-modal .total')).toBe('Total: 3 canciones en 1 carpetas');
    await shoot('import-summary');

    await page.click('.import-foot .btn.primary');
    await page.waitForSelector('.import-modal .close');
    expect(await page.textContent('.import-title')).toBe('3 archivos listos');
    expect(await page.$$eval('.import-modal .file-title', (t) => t.map((x) => x.textContent))).toEqual(['Dos', 'Tres', 'Uno']);
    await shoot('import-done');

    // The dialog shows the answer as it comes; the job's last record follows it.
    const job = async (type: string) =>
      (await invoke<{ jobType: string; state: string; message: string }[]>('list_jobs')).find((j) => j.jobType === type);
    await expect.poll(() => job('parse'), { timeout: 15_000 }).toMatchObject({ state: 'done', message: '3 canciones importadas' });
    expect(await job('scan')).toMatchObject({ state: 'done', message: 'Escaneo completado' });
    await page.click('.import-foot .btn.primary');
    expect(await page.$('.import-modal')).toBeNull();

    await page.waitForTimeout(600);
    const catalog = await invoke<{ title: string; sourceRootPath: string | null }[]>('catalog_list_tracks');
    expect(catalog.map((t) => t.title).sort()).toEqual(['Dos', 'Tres', 'Uno']);
    expect(new Set(catalog.map((t) => t.sourceRootPath))).toEqual(new Set([join(home, 'Music', 'Rock')]));
  });

  it('imports a dropped folder, passing over a dropped file', async () => {
    await page.request.post(`${bridge.origin}/test/drop`, {
      data: { paths: [join(home, 'Music', 'Rock', 'uno.mp3'), join(home, 'Music', 'Jazz')] },
    });
    await page.waitForSelector('.import-modal .folder');
    expect(await page.textContent('.import-modal .folder-name')).toBe('Jazz');
    await page.click('.import-foot .btn.primary');
    await page.waitForSelector('.import-modal .close');
    await page.click('.import-modal .close');
    // The write follows half a second after the list changed; on a busy machine it may
    // wait behind the cover extraction that the same change started, and the last
    // track's reading behind the others' for seconds.
    await expect
      .poll(async () => (await invoke<unknown[]>('catalog_list_tracks')).length, { timeout: 20_000 })
      .toBe(4);
  });
});

describe('browsing', () => {
  it('shows the home statistics and the genre cards', async () => {
    // Genres come from identification; give the catalog some and load the page again.
    // The page is away meanwhile, so that none of its own catalog writes still due from
    // the imports can land over these.
    const catalog = await invoke<Record<string, unknown>[]>('catalog_list_tracks');
    const url = page.url();
    await page.goto('about:blank');
    const genres: Record<string, string[]> = { Uno: ['Rock'], Dos: ['Rock', 'Pop'], Tres: ['Latin'], 'Blue Night': ['Jazz'] };
    const upsert = await page.request.post(`${bridge.origin}/ipc/catalog_upsert_tracks`, {
      data: JSON.stringify({ tracks: catalog.map((t) => ({ ...t, genres: genres[t.title as string] })) }),
      headers: { 'Content-Type': 'application/json' },
    });
    expect(upsert.status()).toBe(200);
    await page.goto(url);
    await show('home');
    await expect.poll(() => page.$$eval('.stat-value', (v) => v.map((x) => x.textContent))).toEqual([
      '4', '3', '3', expect.stringMatching(/ KB$/), '0',
    ]);
    await expect
      .poll(() => page.$$eval('.genre-card .genre', (g) => g.map((x) => x.textContent)))
      .toEqual(['Rock', 'Latin', 'Pop', 'Jazz']);
    expect(await page.$eval('.genre-card', (c) => getComputedStyle(c).getPropertyValue('--genre-bg').trim())).toBe('#ff6b35');
    await shoot('home');
  });

  it('sorts the songs table with its marks, and searches it', async () => {
    await show('songs');
    await page.waitForSelector('.song-row');
    expect(await songTitles()).toEqual(['Blue Night', 'Dos', 'Tres', 'Uno']);
    const size = page.locator('.songs-table thead .sort-button').nth(5);
    await size.click();
    await size.click();
    const bySize = await songTitles();
    expect([bySize[0], bySize[3]]).toEqual(['Uno', 'Dos']);
    const marks = await page.$$eval('.songs-table thead .sort-mark', (m) => m.map((x) => x.textContent));
    expect(marks).toEqual(['↕', '↕', '↕', '↕', '↕', '↓']);
    const sizes = await page.$$eval('.song-row .col-size', (c) => c.map((x) => parseFloat(x.textContent!)));
    expect([...sizes].sort((a, b) => b - a)).toEqual(sizes);
    await shoot('songs-by-size');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shoot('songs-by-size-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await page.fill('.search-input', 'RAYOS');
    await expect.poll(songTitles).toEqual(['Uno', 'Dos']);
    await page.fill('.search-input', 'latin');
    await expect.poll(songTitles).toEqual(['Tres']);
    await page.fill('.search-input', '');
    await expect.poll(async () => (await songTitles()).length).toBe(4);
  });

  it('creates and renames a playlist and keeps it in the catalog', async () => {
    await show('playlists');
    await page.fill('input.playlist-name', '  Viaje  ');
    await page.press('input.playlist-name', 'Enter');
    await page.waitForSelector('.playlist-item');
    expect(await page.textContent('.playlist-item .item-name')).toBe('Viaje');
    page.once('dialog', (d) => {
      expect(d.message()).toBe('Nuevo nombre para la playlist:');
      expect(d.defaultValue()).toBe('Viaje');
      void d.accept('  Carretera ');
    });
    await page.hover('.playlist-item');
    await page.click('.options-button');
    await page.click('.options-menu button:first-child');
    await expect.poll(() => page.textContent('.playlist-item .item-name')).toBe('Carretera');
    // The list goes to the catalog a quarter second after its last change, one write at a
    // time: the new playlist's, then the renamed one's. On a loaded machine each write
    // can take longer than the poll's default second.
    await expect
      .poll(async () => (await invoke<{ name: string }[]>('catalog_list_playlists')).map((p) => p.name), { timeout: 15_000 })
      .toEqual(['Carretera']);
  });

  it('keeps the library, its durations and the playlists across a restart, and ends the jobs the closing cut off', async () => {
    // A conversion and an import that were running when the program closed.
    const cutOff: string[] = [];
    for (const request of [
      { jobType: 'convert', totalCount: 4, cancellable: true, pausable: true },
      { jobType: 'parse', totalCount: 4, cancellable: true },
    ]) {
      const job = await invoke<{ id: string }>('enqueue_job', { request });
      await invoke('update_job', { request: { id: job.id, state: 'running', currentCount: 1 } });
      cutOff.push(job.id);
    }
    await page.close();
    expect(await bridge.stop()).toBe(0);
    bridge = await startBridge(env);
    await openPage();
    await show('songs');
    await expect.poll(async () => (await songTitles()).length).toBe(4);
    expect(await page.textContent('.library-panel .counter')).toMatch(/\/4$/);
    // The files' own playing times (3, 1, 2 and 2 seconds), back from the catalog.
    const durations = () =>
      page.$$eval('.songs-table tbody .song-row', (rows) =>
        rows.map((r) => [r.querySelector('.cell-title')!.textContent, r.querySelector('.col-duration')!.textContent]));
    expect(await durations()).toEqual([['Blue Night', '0:02'], ['Dos', '0:01'], ['Tres', '0:02'], ['Uno', '0:03']]);
    // Sorted by duration, the shortest and the longest are at the two ends.
    await page.locator('.songs-table thead .sort-button').nth(1).click();
    const byDuration = await songTitles();
    expect([byDuration[0], byDuration[3]].sort()).toEqual(['Dos', 'Uno']);

    await expect
      .poll(async () => (await invoke<{ id: string; state: string; message: string }[]>('list_jobs')).filter((j) => cutOff.includes(j.id)))
      .toEqual(cutOff.map(() => expect.objectContaining({ state: 'cancelled', message: 'Interrumpido al cerrar la aplicación' })));
    // Shown as they were cut off, with the text that says why, and nothing to press.
    const rows = () =>
      page.$$eval('.activity-row', (found) =>
        found.map((r) => [r.getAttribute('data-job-id'), [...r.querySelectorAll('.activity-text > span')].map((t) => t.textContent), r.querySelectorAll('button').length]));
    await expect.poll(async () => (await rows()).sort()).toEqual(
      [
        [cutOff[0], ['Convirtiendo', '1 / 4', 'Interrumpido al cerrar la aplicación'], 0],
        [cutOff[1], ['Analizando', '1 / 4', 'Interrumpido al cerrar la aplicación'], 0],
      ].sort(),
    );
    await show('playlists');
    await expect.poll(() => page.textContent('.playlist-item .item-name')).toBe('Carretera');
  });

  // The catalog's lists held back, as a large library keeps them a while; the local copy
  // gone, as a list too large for local storage leaves it. Until the answer, no section
  // may call the library empty; after it, a library shows, an empty one says so.
  it.each([
    ['the library imported above', false],
    ['an empty catalog', true],
  ])('while the catalog has not answered %s, the sections show it loading', async (_, fresh) => {
    const other = fresh ? freshDir('library_empty') : null;
    const own = other
      ? await startBridge({ HOME: home, XDG_DATA_HOME: join(other, 'data'), XDG_CONFIG_HOME: join(other, 'config') })
      : bridge;
    const held: Route[] = [];
    let holding = true;
    const view = await browser.context.newPage();
    try {
      await view.setViewportSize({ width: 1600, height: 960 });
      await view.addInitScript(() => ['svt_tracks', 'svt_folder_tabs', 'svt_playlists'].forEach((k) => localStorage.removeItem(k)));
      await view.route(/\/ipc\/catalog_list_(tracks|playlists)$/, (route) => (holding ? void held.push(route) : route.continue()));
      await view.goto(own.url);
      await expect.poll(() => held.length).toBe(1);
      const panelText = () => view.textContent('.library-panel');
      for (const section of ['home', 'songs', 'artists', 'albums', 'playlists']) {
        await view.click(`.sidebar-entry[data-view="${section}"]`);
        await view.waitForSelector(`.library-panel[data-section="${section}"]`);
        await view.waitForSelector(section === 'home' ? '.home.loading' : '.library-loading');
        expect([section, await panelText()]).not.toEqual([section, expect.stringContaining('Aún no hay')]);
        expect(await view.$('.library-panel .counter')).toBeNull();
        if (section === 'home' || section === 'songs') await shootIn(view, `library-on-its-way-${section}${fresh ? '-empty' : ''}`);
      }
      holding = false;
      for (const route of held.splice(0)) await route.continue();
      await view.click('.sidebar-entry[data-view="songs"]');
      if (fresh) {
        await view.waitForSelector('.library-panel .empty');
        expect(await view.textContent('.library-panel .empty')).toBe('Aún no hay cancionesImporta archivos o una carpeta para empezar.');
        expect(await view.textContent('.library-panel .counter')).toBe('0/0');
      } else {
        await expect.poll(async () => (await view.$$('.songs-table tbody .song-row')).length).toBe(4);
        expect(await view.textContent('.library-panel .counter')).toMatch(/\/4$/);
      }
      expect(await view.$('.library-loading')).toBeNull();
      await view.click('.sidebar-entry[data-view="playlists"]');
      await view.waitForSelector(fresh ? '.library-panel .empty' : '.playlist-item');
      await shootIn(view, `library-answered${fresh ? '-empty' : ''}`);
    } finally {
      await view.close();
      if (other) {
        await own.stop();
        rmSync(other, { recursive: true, force: true });
      }
    }
  });
});

// The program ends (SIGTERM) while an import waits on fingerprints; the next start lists the
// import where it stopped, with the text that says why.
describe('an import cut off by the end of the program', () => {
  it('is listed after the restart with its progress and "Interrumpido al cerrar la aplicación"', async () => {
    const dir = freshDir('cutoff');
    const music = join(dir, 'home', 'Music', 'Corte');
    mkdirSync(music, { recursive: true });
    for (const name of ['uno', 'dos', 'tres', 'cuatro', 'cinco', 'slow-seis', 'slow-siete']) makeTrack(join(music, `${name}.mp3`), name, 'Corte', 'Corte', 1);
    const cutEnv = { HOME: join(dir, 'home'), XDG_DATA_HOME: join(dir, 'data'), XDG_CONFIG_HOME: join(dir, 'config') };
    standInFpcalc(cutEnv.XDG_DATA_HOME, 20);
    let cut = await startBridge(cutEnv);
    let view = await browser.context.newPage();
    try {
      await view.goto(cut.url);
      const res = await view.request.post(`${cut.origin}/test/dialog-answer`, {
        data: JSON.stringify(music),
        headers: { 'Content-Type': 'application/json' },
      });
      expect(res.status()).toBe(200);
      await view.click('.header-action[data-action="folder"]');
      await view.waitForSelector('.import-modal .folder');
      await view.click('.import-foot .btn.primary');
      // Under way: the five quick files read (the batch tells every fifth), the two slow ones
      // still being fingerprinted.
      const parse = async () =>
        (await view.evaluate(() => window.__SORVANTA__!.invoke('list_jobs', {})) as { jobType: string; state: string; currentCount: number }[])
          .find((j) => j.jobType === 'parse');
      await expect.poll(parse, { timeout: 15_000 }).toMatchObject({ state: 'running', currentCount: 5 });
      await view.close();
      expect(await cut.stop()).toBe(0);

      cut = await startBridge(cutEnv);
      view = await browser.context.newPage();
      await view.setViewportSize({ width: 1600, height: 960 });
      await view.goto(cut.url);
      const rows = () =>
        view.$$eval('.activity-row', (found) =>
          found.map((r) => [r.getAttribute('data-state'), ...[...r.querySelectorAll('.activity-text > span')].map((t) => t.textContent)]));
      await expect.poll(rows, { timeout: 20_000 }).toEqual([
        ['cancelled', 'Analizando', expect.stringMatching(/^\d+ KB \/ \d+ KB$/), 'Interrumpido al cerrar la aplicación'],
      ]);
      await shootIn(view, 'import-cut-off');
    } finally {
      await view.close();
      await cut.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  }, 90_000);
});
