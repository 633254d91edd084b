// The conversion queue as a user walks it, in Chromium against the real bridge and the
// real ffmpeg: three imported tracks queued from the library, converted one at a time
// with the progress rows and "k / n" in the queue drop-down, the converted files and
// their catalog artifacts checked on disk; then a batch cancelled while a conversion
// runs, with its final text, an emptied queue and no work file left behind.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildDir, freshDir, launchBrowser, startBridge, type Bridge } from './support';

let root: string;
let home: string;
let dataDir: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');

// Tagged noise. The first track is short, the others long enough that a conversion of
// one of them is still running a moment after the first one ends.
function makeTrack(path: string, title: string, seconds: number): void {
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:a=0.2:r=22050`,
    '-metadata', `title=${title}`, '-metadata', 'artist=Los Rayos', '-metadata', 'album=Tormenta',
    '-ac', '1', '-c:a', 'libmp3lame', '-b:a', '32k', path,
  ]);
}

async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([c, a]) => window.__SORVANTA__!.invoke(c, a), [cmd, args] as const) as Promise<T>;
}

async function shoot(name: string): Promise<void> {
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
}

const activity = () => page.textContent('[data-activity]');
const queueRows = () =>
  page.$$eval('.queue-dropdown .queue-row', (rows) =>
    rows.map((r) => ({
      title: r.querySelector('.queue-track-title')!.textContent,
      classes: [...r.classList].filter((c) => c !== 'queue-row').join(' '),
      mark: r.querySelector('.queue-done, .queue-remove')!.textContent!.trim(),
    })),
  );
const convertedDir = () => join(dataDir, 'com.sorvanta.desktop', 'converted');
const workFiles = () => (existsSync(convertedDir()) ? readdirSync(convertedDir()).filter((n) => n.includes('.part.')) : []);

function artifacts(): string[] {
  const db = join(dataDir, 'com.sorvanta.desktop', 'sorvanta_metadata.db');
  return execFileSync('sqlite3', [db, 'SELECT id || " " || preset_id || " " || state FROM conversion_artifacts ORDER BY id'])
    .toString()
    .trim()
    .split('\n')
    .filter(Boolean);
}

async function openQueue(): Promise<void> {
  // A panel still fading out after closing counts as closed.
  if (!(await page.$('.queue-dropdown .dropdown-panel:not(.dropdown-leave-active)'))) await page.click('.queue-dropdown .header-action');
  await page.waitForSelector('.queue-dropdown .dropdown-panel');
}

// The set-up imports the tracks (up to a minute for the import on a loaded machine) and
// then waits for the songs view: more than the default minute of a hook.
beforeAll(async () => {
  root = freshDir('queue');
  home = join(root, 'home');
  dataDir = join(root, 'data');
  mkdirSync(join(home, 'Music', 'Rayos'), { recursive: true });
  makeTrack(join(home, 'Music', 'Rayos', 'a-alba.mp3'), 'Alba', 2);
  makeTrack(join(home, 'Music', 'Rayos', 'b-brisa.mp3'), 'Brisa', 120);
  makeTrack(join(home, 'Music', 'Rayos', 'c-cielo.mp3'), 'Cielo', 120);
  bridge = await startBridge({ HOME: home, XDG_DATA_HOME: dataDir, XDG_CONFIG_HOME: join(root, 'config') });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);
  // One conversion at a time, so that the batch's steps can be seen in order.
  await invoke('set_app_setting', { key: 'conversion_concurrency', value: '1' });
  await page.reload();

  const answer = await page.request.post(`${bridge.origin}/test/dialog-answer`, {
    data: JSON.stringify(join(home, 'Music', 'Rayos')),
    headers: { 'Content-Type': 'application/json' },
  });
  expect(answer.status()).toBe(200);
  await page.click('.header-action[data-action="folder"]');
  await page.waitForSelector('.import-modal .folder');
  await page.click('.import-foot .btn.primary');
  await page.waitForSelector('.import-modal .close', { timeout: 60_000 });
  await page.click('.import-modal .close');
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.waitForFunction(() => document.querySelectorAll('.song-row').length === 3);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await bridge?.stop();
  rmSync(root, { recursive: true, force: true });
});

describe('the conversion queue', () => {
  it('starts empty, then takes the selected tracks without starting a batch', async () => {
    await openQueue();
    expect(await page.textContent('.queue-dropdown .empty-title')).toBe('La cola está vacía');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.queue-dropdown .dropdown-panel', { state: 'detached' });
    await page.click('.library-panel .bulk-actions .btn:nth-child(2)');
    await page.click('.library-panel .bulk-actions .btn:nth-child(1)');
    await page.click('.library-panel .bulk-actions .btn:nth-child(3)');
    expect(await activity()).toBe('3 canciones añadidas a la cola.');
    expect(await page.textContent('.queue-dropdown .header-badge')).toBe('3');
    await openQueue();
    expect(await queueRows()).toEqual([
      { title: 'Alba', classes: '', mark: '×' },
      { title: 'Brisa', classes: '', mark: '×' },
      { title: 'Cielo', classes: '', mark: '×' },
    ]);
    expect(await page.textContent('.queue-dropdown .convert-button')).toBe('Convertir selección (3)');
    expect(await page.textContent('.queue-dropdown .queue-estimate')).toMatch(/^~\d+\.\d (KB|MB) estimado$/);
    expect(await page.$eval('.queue-dropdown .preset-select', (s) => (s as HTMLSelectElement).value)).toBe('aac-lc-128');
    expect(await invoke<unknown[]>('list_jobs')).toEqual(expect.not.arrayContaining([expect.objectContaining({ jobType: 'convert' })]));
  });

  it('converts the queue with the real ffmpeg, showing the progress rows and "k / n"', async () => {
    await page.click('.queue-dropdown .convert-button');
    await page.waitForSelector('.queue-dropdown .queue-progress');
    // The first, short track is done while the long second one converts.
    await expect.poll(() => page.textContent('.queue-dropdown .progress-text'), { timeout: 30_000 }).toBe('1 / 3');
    expect(await queueRows()).toEqual([
      { title: 'Alba', classes: 'converting current', mark: '✓' },
      { title: 'Brisa', classes: '', mark: '×' },
      { title: 'Cielo', classes: '', mark: '×' },
    ]);
    expect(await page.textContent('.queue-dropdown .convert-button')).toBe('1/3');
    expect(await page.$eval('.queue-dropdown .convert-button', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await activity()).toBe('Convirtiendo 1/3...');
    await shoot('queue-mid-batch');

    await expect.poll(activity, { timeout: 60_000 }).toMatch(/^3 canciones convertidas \(\d+\.\d (KB|MB)\)\.$/);
    expect(await page.textContent('.queue-dropdown .queue-clear .btn')).toBe('Limpiar');
    expect(await page.$('.queue-dropdown .header-badge')).toBeNull();

    // The text shows first; the job's end is recorded after it.
    const text = await activity();
    const convertJob = async () =>
      (await invoke<{ jobType: string; state: string; message: string; currentCount: number; totalCount: number }[]>('list_jobs')).find(
        (j) => j.jobType === 'convert',
      );
    await expect.poll(convertJob, { timeout: 30_000 }).toMatchObject({ state: 'done', currentCount: 3, totalCount: 3, message: text });
    const files = readdirSync(convertedDir()).filter((n) => n.endsWith('.m4a')).sort();
    expect(files).toHaveLength(3);
    for (const name of files) {
      const codec = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a:0', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', join(convertedDir(), name)]);
      expect(codec.toString().trim()).toBe('aac');
    }
    expect(artifacts()).toEqual(files.map((n) => `${n.replace(/\.m4a$/, '')} aac-lc-128 done`));
    expect(workFiles()).toEqual([]);
  }, 120_000);

  it('cancels a batch while a conversion runs: the queue empties and the job ends cancelled', async () => {
    // This time the tracks come one by one from the track menu; none starts a batch.
    await page.keyboard.press('Escape');
    for (const title of ['Alba', 'Brisa', 'Cielo']) {
      const row = page.locator('.song-row', { hasText: title });
      await row.locator('.track-actions-button').click();
      await page.click('.track-actions-menu button:has-text("Añadir a la cola")');
    }
    expect(await activity()).toBe('Canción añadida a la cola.');
    await openQueue();
    expect((await queueRows()).map((r) => r.title)).toEqual(['Alba', 'Brisa', 'Cielo']);

    await page.click('.queue-dropdown .convert-button');
    await expect.poll(() => page.textContent('.queue-dropdown .progress-text'), { timeout: 30_000 }).toBe('1 / 3');
    await expect.poll(workFiles, { timeout: 30_000 }).toHaveLength(1);
    await page.click('.queue-dropdown .queue-progress .cancel');

    await expect.poll(activity, { timeout: 30_000 }).toMatch(/^Conversión cancelada\. 1 convertidas \(\d+\.\d KB\)\.$/);
    const text = await activity();
    // The text shows first; the job's end is recorded after it.
    const convertJob = async () =>
      (await invoke<{ jobType: string; state: string; message: string }[]>('list_jobs')).find((j) => j.jobType === 'convert');
    await expect.poll(convertJob, { timeout: 30_000 }).toMatchObject({ state: 'cancelled', message: text });
    expect(await page.$('.queue-dropdown .queue-row')).toBeNull();
    expect(await page.$('.queue-dropdown .header-badge')).toBeNull();
    // The progress rows go once the batch is over, after its job's end is answered.
    await page.waitForSelector('.queue-dropdown .queue-progress', { state: 'detached' });
    expect(workFiles()).toEqual([]);
    await shoot('queue-cancelled');
  });
});
