// The interface's frame in a real browser against the real bridge: the start-up, every
// view, the language switch, the settings with the real tool status, the activity centre
// following the job registry, playback through the asset route and the stream fallback,
// and screenshots of the frame kept as test artefacts.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  buildDir,
  expectPlayedAtItsSpeed,
  freshDir,
  launchBrowser,
  libraryTrack,
  makeTone,
  playerScript,
  startBridge,
  type Bridge,
  type PlayedTrack,
} from './support';

let root: string;
let home: string;
let inside: string;
let outside: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;

const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
const READY_EMPTY = 'Importa canciones, convierte y envia al dispositivo.';

function tone(path: string, codec: string[]): void {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', ...codec, path]);
  if (run.status !== 0) throw new Error(`ffmpeg failed: ${run.stderr}`);
}

async function invoke(cmd: string, args: object = {}): Promise<unknown> {
  return page.evaluate(([c, a]) => window.__SORVANTA__!.invoke(c as string, a), [cmd, args] as const);
}

const activity = () => page.textContent('[data-activity]');
const title = () => page.textContent('.toolbar-title');

async function openView(view: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
}

beforeAll(async () => {
  root = freshDir('frame');
  home = join(root, 'home');
  mkdirSync(join(home, 'Music', 'Fixtures'), { recursive: true });
  mkdirSync(join(root, 'outside'));
  inside = join(home, 'Music', 'Fixtures', 'tono dentro.mp3');
  outside = join(root, 'outside', 'tono fuera ñ.flac');
  tone(inside, ['-c:a', 'libmp3lame', '-b:a', '64k']);
  tone(outside, ['-c:a', 'flac']);
  bridge = await startBridge({ HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);
  mkdirSync(artefacts, { recursive: true });
});

afterAll(async () => {
  await browser?.close();
  expect(await bridge?.stop()).toBe(0);
  rmSync(root, { recursive: true, force: true });
});

describe('the frame', () => {
  it('starts up to the ready message and keeps the screenshots of its frame', async () => {
    await expect.poll(activity, { timeout: 20_000 }).toBe(READY_EMPTY);
    expect(await title()).toBe('Inicio');
    await page.screenshot({ path: join(artefacts, 'frame-light.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-bg').trim());
    expect(dark).toBe('#1f1f1f');
    await page.screenshot({ path: join(artefacts, 'frame-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 800, height: 960 });
    // The side bar shows collapsed at this width, and the content starts beside it.
    await expect.poll(() => page.isVisible('.sidebar.collapsed')).toBe(true);
    // The content slides over; the picture is taken once it is there.
    await expect
      .poll(() => page.evaluate(() => getComputedStyle(document.querySelector('.workspace-content')!).paddingLeft))
      .toBe('100px');
    await page.screenshot({ path: join(artefacts, 'frame-800.png') });
    await page.setViewportSize({ width: 1600, height: 960 });
    await expect.poll(() => page.isVisible('.sidebar:not(.collapsed)')).toBe(true);
  });

  it('reaches every view from the side bar and walks the history back and forward', async () => {
    const views: [string, string, boolean][] = [
      ['artists', 'Artistas', true],
      ['albums', 'Álbumes', true],
      ['songs', 'Canciones', true],
      ['playlists', 'Playlists', true],
      ['sync', 'Sincronizar iPhone', false],
      ['device-library', 'Biblioteca', true],
      ['settings', 'Configuración', false],
      ['home', 'Inicio', true],
    ];
    for (const [view, text, search] of views) {
      await openView(view);
      await expect.poll(title).toBe(text);
      await expect.poll(() => page.getAttribute('.workspace-content', 'data-view')).toBe(view);
      expect(await page.isVisible('.toolbar .search-bar'), view).toBe(search);
      expect(await page.getAttribute(`.sidebar-entry[data-view="${view}"]`, 'aria-current')).toBe('page');
    }
    await page.getByRole('button', { name: 'Atrás' }).click();
    await expect.poll(title).toBe('Configuración');
    await page.getByRole('button', { name: 'Atrás' }).click();
    await expect.poll(title).toBe('Biblioteca');
    await page.getByRole('button', { name: 'Adelante' }).click();
    await expect.poll(title).toBe('Configuración');
    await openView('home');
  });

  it('shows the settings cards with the real tool status', async () => {
    await openView('settings');
    await page.waitForSelector('[data-card="about"]');
    const cards = await page.$$eval('.settings-card', (els) => els.map((e) => e.getAttribute('data-card')));
    expect(cards).toEqual(['language', 'output', 'ffmpeg', 'acoustid', 'musicbrainz', 'lastfm', 'spotify', 'discogs', 'wifi', 'about']);
    // The card shows what the program answers: the status of its companion ffmpeg, or
    // the failure of the start-up step as the tool error.
    const status = await page.evaluate(() =>
      window.__SORVANTA__!.invoke('get_ffmpeg_status', {}).then(
        (value) => ({ ok: true, value }),
        (failure) => ({ ok: false, value: String(failure) }),
      ),
    );
    if (status.ok) {
      await expect.poll(() => page.textContent('[data-pill="ffmpeg"]')).toBe('Disponible');
      expect(await page.textContent('[data-detail="ffmpeg"]')).toMatch(/^Usando FFmpeg incluido: ffmpeg version /);
      // The companion tool is no custom one, though its paths are the active ones.
      expect(await page.inputValue('#settings-ffmpeg-source')).toBe('builtin');
      expect(await page.isVisible('[data-card="ffmpeg"] .card-warning')).toBe(false);
      expect(await page.textContent('[data-detail="fpcalc"]')).toBe('Incluido y disponible.');
    } else {
      // The failed step ends the start-up's list before the fingerprint tool's status is taken.
      await expect.poll(() => page.textContent('[data-pill="ffmpeg"]')).toBe('Revisar');
      expect(await page.textContent('[data-detail="ffmpeg"]')).toBe(status.value);
      expect(await page.textContent('[data-detail="fpcalc"]')).toBe('Comprobando...');
    }
    expect(await invoke('get_fpcalc_status')).toMatchObject({ available: true });
    await expect.poll(() => page.textContent('.about-version')).toMatch(/^Sorvanta v0\.1\.2/);
    expect(await page.getAttribute('#settings-acoustid-key', 'type')).toBe('password');
    await openView('home');
  });

  it('draws the cards of the service keys as the AcoustID card, in either appearance', async () => {
    await openView('settings');
    await page.waitForSelector('[data-card="discogs"]');
    // The parts every card of a key has, and what of their look is not their content's.
    const parts = ['', '.card-head', '.card-label', '.status-pill', '.card-title', '.field-label', '.settings-field', '.card-buttons', '.settings-button.primary', '.settings-button:not(.primary)'];
    const properties = ['display', 'gap', 'padding', 'margin-top', 'border', 'border-radius', 'background-color', 'color', 'font-family', 'font-size', 'font-weight', 'letter-spacing', 'text-transform', 'height', 'opacity', 'box-shadow', 'cursor'];
    // Read at one moment, so that colours on their way through a transition are alike.
    const looks = () =>
      page.evaluate(
        ([cards, ps, props]) =>
          cards.map((c) =>
            ps.map((part) => {
              const el = document.querySelector(`[data-card="${c}"]${part ? ' ' + part : ''}`);
              if (!el) return `${part}: missing`;
              const style = getComputedStyle(el);
              // A card is as tall as what it holds.
              const own = part ? props : props.filter((p) => p !== 'height');
              return `${part}: ${own.map((p) => style.getPropertyValue(p)).join(' | ')}`;
            }),
          ),
        [['acoustid', 'lastfm', 'spotify', 'discogs'], parts, properties] as const,
      );
    const unlikeAcoustid = async () => {
      const [reference, ...others] = await looks();
      return others.map((look) => look.filter((line, i) => line !== reference[i]));
    };
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      await expect.poll(unlikeAcoustid).toEqual([[], [], []]);
      const [reference] = await looks();
      expect(reference.find((line) => line.startsWith('.settings-field:'))).toContain('| 34px |');
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await openView('home');
  });

  it('switches the language at once, stores it, and starts in it the next time', async () => {
    await openView('settings');
    await page.selectOption('[data-card="language"] select', 'en');
    await expect.poll(title).toBe('Settings');
    expect(await page.textContent('.sidebar-entry[data-view="home"]')).toBe('Home');
    await expect.poll(() => invoke('get_app_setting', { key: 'language' })).toBe('en');
    await page.selectOption('[data-card="language"] select', 'ja');
    await expect.poll(title).toBe('設定');
    await page.reload();
    await expect.poll(() => page.textContent('.sidebar-entry[data-view="home"]'), { timeout: 20_000 }).toBe('ホーム');
    await openView('settings');
    await page.selectOption('[data-card="language"] select', 'es');
    await expect.poll(title).toBe('Configuración');
    await openView('home');
  });

  it('follows the jobs the registry announces in the activity centre', async () => {
    const queued = (await invoke('enqueue_job', {
      request: { jobType: 'convert', totalCount: 10, message: 'Convirtiendo…', cancellable: true, pausable: true },
    })) as { id: string };
    const row = `.activity-row[data-job-id="${queued.id}"]`;
    await expect.poll(() => page.textContent(`${row} .activity-label`)).toBe('Convirtiendo');
    expect(await page.textContent(`${row} .activity-detail`)).toBe('0 / 10');
    await invoke('update_job', { request: { id: queued.id, state: 'running', currentCount: 3 } });
    await expect.poll(() => page.textContent(`${row} .activity-detail`)).toBe('3 / 10');
    expect(await page.getAttribute(`${row} .activity-action`, 'aria-label')).toBe('Pausar trabajo');
    await invoke('update_job', { request: { id: queued.id, bytesDone: 524288, bytesTotal: 2621440 } });
    await expect.poll(() => page.textContent(`${row} .activity-detail`)).toBe('512 KB / 2.5 MB');

    // A job this page did not start: cancelling ends it in the registry and stops nothing.
    await page.click(`${row} [aria-label="Cancelar trabajo"]`);
    await expect.poll(() => page.isVisible(row)).toBe(false);
    const listed = (await invoke('list_jobs')) as { id: string; state: string; message: string }[];
    expect(listed.find((j) => j.id === queued.id)).toMatchObject({ state: 'cancelled', message: 'Cancelado' });

    // Collapsed: one ring over every active job with their count.
    const second = (await invoke('enqueue_job', { request: { jobType: 'export' } })) as { id: string };
    await page.click('.sidebar-toggle');
    await expect.poll(() => page.textContent('.activity-badge')).toBe('1');
    await invoke('update_job', { request: { id: second.id, state: 'done' } });
    await expect.poll(() => page.isVisible('.activity-center')).toBe(false);
    await page.click('.sidebar-toggle');
  });

  it('plays from the asset route, and a file outside the scope through the stream server', async () => {
    await page.evaluate(
      (tracks) => localStorage.setItem('svt_tracks', JSON.stringify(tracks)),
      [libraryTrack('track_00000000000000a1', inside, 'Tono dentro'), libraryTrack('track_00000000000000b2', outside, 'Tono fuera')],
    );
    await page.reload();
    await expect.poll(activity, { timeout: 20_000 }).toBe('2 canciones listas.');
    await openView('songs');

    const play = async (name: string) => {
      const row = page.locator('.song-row').filter({ hasText: name }).first();
      await row.getByRole('button', { name: 'Acciones' }).click();
      await page.getByRole('menuitem', { name: 'Reproducir' }).click();
    };

    await play('Tono dentro');
    const src = () => page.getAttribute('.mini-player audio', 'src');
    await expect.poll(src).toBe(`${bridge.origin}/asset/${encodeURIComponent(inside)}`);
    await expect.poll(() => page.getAttribute('.transport-button.play', 'aria-label'), { timeout: 15_000 }).toBe('Pausar');
    await expect.poll(() => page.$eval('.mini-player audio', (a) => (a as HTMLAudioElement).currentTime), { timeout: 15_000 }).toBeGreaterThan(0);
    await page.screenshot({ path: join(artefacts, 'frame-playing.png') });

    await play('Tono fuera');
    await expect.poll(src, { timeout: 15_000 }).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/stream\?path=/);
    const url = new URL((await src())!);
    expect(url.searchParams.get('path')).toBe(outside);
    expect(url.search).toContain('%C3%B1.flac');
    expect(await page.textContent('.mini-player-activity')).toBe('Transmitiendo Tono fuera…');
    await expect.poll(() => page.$eval('.mini-player audio', (a) => (a as HTMLAudioElement).currentTime), { timeout: 15_000 }).toBeGreaterThan(0);
  });

  // Long enough to be measured: one under HOME, one outside it (played through the stream).
  it('plays at its speed and "Pausar" stops it, from the asset route and through the stream', async () => {
    const longInside = join(home, 'Music', 'Fixtures', 'tono largo dentro.mp3');
    const longOutside = join(root, 'outside', 'tono largo fuera.flac');
    makeTone(longInside, 20, ['-c:a', 'libmp3lame', '-b:a', '64k']);
    makeTone(longOutside, 20, ['-c:a', 'flac']);
    // Into the catalog, which the page's list follows at its start.
    await invoke('catalog_upsert_tracks', {
      tracks: [
        ['track_00000000000000c3', longInside, 'Tono largo dentro'],
        ['track_00000000000000d4', longOutside, 'Tono largo fuera'],
      ].map(([trackUuid, sourcePath, title]) => ({
        trackUuid, contentId: null, title, artist: 'Sorvanta Test', genres: [], durationSeconds: 20, fingerprint: null,
        metadataState: 'local_ok', metadataConfidence: 1, sourcePath, fileName: sourcePath!.split('/').pop(),
        extension: sourcePath!.split('.').pop(), fileSizeBytes: 1000, sourceRootPath: null,
      })),
    });
    await page.reload();
    await expect.poll(activity, { timeout: 20_000 }).toMatch(/^\d+ canciones listas\.$/);
    const script = playerScript(['Tono largo dentro', 'Tono largo fuera']);
    const played = JSON.parse(await page.evaluate(`(async () => { ${script} })()`)) as PlayedTrack[];
    expectPlayedAtItsSpeed(played, [
      { title: 'Tono largo dentro', route: 'asset', activity: 'Reproduciendo Tono largo dentro' },
      { title: 'Tono largo fuera', route: 'stream', activity: 'Transmitiendo Tono largo fuera…' },
    ]);
  }, 90_000);
});
