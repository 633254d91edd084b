// The real desktop window under Xvfb: it opens, the page inside it makes a command round
// trip through our scheme, the asset scheme answers a Range request, local storage
// survives a restart, a snapshot of the window is kept as a test artefact, and the form
// fields read from snapshots are readable under a dark and a light desktop theme.
import { type ChildProcess, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { startFakeWebServices } from '../support/fake_web_services';
import { ACCENTED_TRACKS, crowding, cutGlyphs, inPageScript } from './pageMeasures';
import {
  buildDir,
  expectPlayedAtItsSpeed,
  freshDir,
  libraryTrack,
  makeNoiseTrack,
  makeTone,
  NO_SESSION_BUS,
  playerScript,
  standInFpcalc,
  startPrivateKeyring,
  type PlayedTrack,
} from './support';

const root = freshDir('window');
const home = join(root, 'home');
mkdirSync(join(home, 'Music'), { recursive: true });
const track = join(home, 'Music', 'pista.mp3');
writeFileSync(track, 'abcdefgh');

// The environment every window of these tests runs in: its own home, data and settings
// folders, loopback only, and no desktop services.
/** Resolves once the child has ended (at once when it already has). */
function exited(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', () => r()));
}

// Runs the window with a probe script, xdg-open's stand-in noting what it opens into `sent`,
// until the program ends (killed after 60 s): the "status=N" line and the error output.
// Programs in `bin` come first on the PATH, before that stand-in; `extra` adds variables.
async function windowUntilItEnds(dir: string, data: string, script: string, sent: string, bin?: string,
  extra: Record<string, string> = {}) {
  const child = spawn(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', '"$0"; echo "status=$?"', join(buildDir, 'bin/sorvanta')],
    {
      env: windowEnv(data, {
        SVT_WINDOW_PROBE: join(dir, 'probe'),
        SVT_WINDOW_PROBE_SCRIPT: script,
        SVT_FAKE_XDG_OPEN_LOG: sent,
        PATH: `${bin ? `${bin}:` : ''}${fileURLToPath(new URL('../support/fake_xdg_open', import.meta.url))}:${process.env.PATH}`,
        ...extra,
      }),
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    },
  );
  let out = '';
  let err = '';
  child.stdout!.on('data', (d) => (out += d.toString()));
  child.stderr!.on('data', (d) => (err += d.toString()));
  const ended = exited(child);
  const bound = setTimeout(() => process.kill(-child.pid!, 'SIGKILL'), 60_000);
  await ended;
  clearTimeout(bound);
  return { out, err };
}

function windowEnv(data: string, extra: Record<string, string | undefined> = {}): NodeJS.ProcessEnv {
  return {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: NO_SESSION_BUS,
    ...extra,
    HOME: home,
    XDG_DATA_HOME: data,
    XDG_CONFIG_HOME: join(root, 'config'),
    SVT_LOOPBACK_ONLY: '1',
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
  };
}

interface Probe {
  hasHost: boolean;
  title: string;
  href: string;
  previous: string | null;
  buildInfo?: { version: string };
  buildInfoError?: string;
  unknownError: string | null;
  assetStatus: number;
  assetRange: string | null;
  assetText: string;
  outsideStatus: number;
  event?: unknown;
  probeError?: string;
}

function openWindow(out: string): { status: number | null; probe: Probe; stderr: string } {
  const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
    env: windowEnv(join(root, 'data'), { SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_ASSET: track }),
    encoding: 'utf8',
    timeout: 90_000,
  });
  const file = join(out, 'probe.json');
  const probe = existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as Probe) : ({} as Probe);
  return { status: run.status, probe, stderr: run.stderr };
}

afterAll(() => rmSync(root, { recursive: true, force: true }));

describe('the desktop window', () => {
  it('opens, serves the page with the host object and makes a command round trip', () => {
    const first = openWindow(join(root, 'run1'));
    expect(first.status, first.stderr).toBe(0);
    const p = first.probe;
    expect(p.probeError).toBeUndefined();
    expect(p.hasHost).toBe(true);
    expect(p.title).toBe('Sorvanta');
    expect(p.href).toBe('svt://app/index.html');
    expect(p.buildInfo?.version).toBe('0.1.2');
    expect(p.unknownError).toBe('Command no_such_command not found');
    expect([p.assetStatus, p.assetRange, p.assetText]).toEqual([206, 'bytes 1-3/8', 'bcd']);
    expect(p.outsideStatus).toBe(403);
    // The event reaches the page as data: markup and quotes arrive untouched.
    expect(p.event).toEqual({ text: '</script><b>"\'`${x}\u2028\\', list: [1, null, 'ñ'] });
    expect(p.previous).toBeNull();

    const shot = join(root, 'run1', 'window.png');
    expect(existsSync(shot)).toBe(true);
    const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
    mkdirSync(artefacts, { recursive: true });
    copyFileSync(shot, join(artefacts, 'window.png'));
  });

  it('keeps the page local storage across a restart', () => {
    const second = openWindow(join(root, 'run2'));
    expect(second.status, second.stderr).toBe(0);
    expect(second.probe.previous).toBe('kept');
  });

  describe('an AcoustID key saved in the settings, across a restart of the window', () => {
    // The first run saves the key as a user does; each run answers what the card shows
    // once the page has read the store (the field, the pill, the note) and the error output.
    const KEY = 'clave-ventana-5Rt';
    const NOTE = 'Las claves se guardan solo hasta que se cierre la aplicación: no hay un almacén de claves del sistema disponible.';
    const script = (save: boolean) => `
      const until = (what, test) => new Promise((res, rej) => {
        const end = Date.now() + 20000;
        const step = () => (test() ? res() : Date.now() > end ? rej(new Error('timed out waiting for ' + what)) : setTimeout(step, 50));
        step();
      });
      const host = window.__SORVANTA__;
      const lasting = await host.credentials.lasting();
      const stored = (await host.credentials.get('svt_acoustid_key')) ?? '';
      await until('the sidebar', () => document.querySelector('.sidebar-entry[data-view="settings"]'));
      document.querySelector('.sidebar-entry[data-view="settings"]').click();
      await until('the settings', () => document.querySelector('#settings-acoustid-key'));
      const field = document.querySelector('#settings-acoustid-key');
      const pill = () => document.querySelector('[data-card="acoustid"] .status-pill').textContent.trim();
      await until('the stored key in the field', () => field.value === stored);
      if (${save}) {
        field.value = ${JSON.stringify(KEY)};
        field.dispatchEvent(new Event('input', { bubbles: true }));
        const save = document.querySelector('[data-card="acoustid"] .settings-button.primary');
        await until('the save button', () => !save.disabled);
        save.click();
        await until('the pill', () => pill() === 'Guardada');
      }
      await until('the note', () => !!document.querySelector('[data-card="acoustid"] .card-note') === !lasting);
      const note = document.querySelector('[data-card="acoustid"] .card-note');
      return JSON.stringify({ lasting, field: field.value, pill: pill(), note: note ? note.textContent : null });
    `;
    it.each([
      ['a Secret Service', true],
      ['memory only', false],
    ] as const)('with %s', async (name, lasting) => {
      const dir = join(root, lasting ? 'keys-lasting' : 'keys-memory');
      mkdirSync(dir, { recursive: true });
      const keyring = lasting ? await startPrivateKeyring(join(dir, 'keyring')) : null;
      try {
        const run = async (step: string, save: boolean) => {
          const file = join(dir, `${step}.js`);
          writeFileSync(file, script(save));
          const out = join(dir, step);
          const bus = keyring ? keyring.address : NO_SESSION_BUS;
          const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', join(buildDir, 'bin/sorvanta')], {
            env: windowEnv(join(dir, 'data'), { DBUS_SESSION_BUS_ADDRESS: bus, SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_SCRIPT: file }),
            stdio: ['ignore', 'ignore', 'pipe'],
          });
          let stderr = '';
          child.stderr!.on('data', (d) => (stderr += d.toString()));
          const status = await new Promise<number | null>((res) => child.once('exit', res));
          expect(status, stderr).toBe(0);
          expect(stderr).not.toContain(KEY);
          const probe = JSON.parse(readFileSync(join(out, 'probe.json'), 'utf8')) as { script?: string; probeError?: string };
          expect(probe.probeError, name).toBeUndefined();
          return JSON.parse(probe.script!);
        };
        const note = lasting ? null : NOTE;
        expect(await run('first', true)).toEqual({ lasting, field: KEY, pill: 'Guardada', note });
        expect(await run('second', false)).toEqual(
          lasting ? { lasting, field: KEY, pill: 'Guardada', note } : { lasting, field: '', pill: 'Pendiente', note },
        );
      } finally {
        await keyring?.close();
      }
    }, 180_000);
  });

  // Its first size is 1600 x 960 where the screen has room; a smaller screen gets a
  // window that lies wholly on it.
  it.each([
    [1920, 1080, [1600, 960]],
    [1280, 800, [1280, 800]],
    [1024, 768, [1024, 768]],
  ])('opens inside a %i x %i screen', (width, height, size) => {
    const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
    mkdirSync(artefacts, { recursive: true });
    const shot = join(artefacts, `window-screen-${width}x${height}.png`);
    const run = spawnSync(
      'xvfb-run',
      ['-a', '-s', `-screen 0 ${width}x${height}x24`, fileURLToPath(new URL('./window-geometry.sh', import.meta.url)), join(buildDir, 'bin/sorvanta'), shot],
      {
        env: windowEnv(join(root, 'screen-data'), { WEBKIT_DISABLE_COMPOSITING_MODE: '1' }),
        encoding: 'utf8',
        timeout: 60_000,
      },
    );
    expect(run.status, run.stderr).toBe(0);
    const g = Object.fromEntries(run.stdout.split('\n').map((l) => l.split('=')).filter((p) => p.length === 2).map(([k, v]) => [k, Number(v)]));
    expect([g.WIDTH, g.HEIGHT]).toEqual(size);
    expect(g.X).toBeGreaterThanOrEqual(0);
    expect(g.Y).toBeGreaterThanOrEqual(0);
    expect(g.X! + g.WIDTH!).toBeLessThanOrEqual(width);
    expect(g.Y! + g.HEIGHT!).toBeLessThanOrEqual(height);
  });

  // The import dialog's list, the album and artist lists and the conversion queue with
  // accented names, and the songs view with them selected, in a window as wide as the
  // screen's room allows: 1600 px and 800 px.
  it.each([
    [1920, 1080],
    [800, 960],
  ])('draws whole letters and an uncrowded songs view on a %i x %i screen', (width, height) => {
    const dir = join(root, `letters-${width}`);
    const folder = join(home, 'Acentos');
    mkdirSync(folder, { recursive: true });
    ACCENTED_TRACKS.forEach(([title, artist, album], i) => {
      const file = join(folder, `${i}.mp3`);
      if (!existsSync(file)) makeNoiseTrack(file, { title, artist, album }, 1, i + 1);
    });
    mkdirSync(dir, { recursive: true });
    const script = join(dir, 'letters.js');
    writeFileSync(script, `
      const until = (what, test) => new Promise((res, rej) => {
        const end = Date.now() + 30000;
        const step = () => (test() ? res() : Date.now() > end ? rej(new Error('timed out waiting for ' + what)) : setTimeout(step, 50));
        step();
      });
      const settle = () => new Promise((r) => setTimeout(r, 400)).then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const click = (selector) => document.querySelector(selector).click();
      await until('the start-up', () => document.querySelector('[data-activity]')?.textContent === 'Importa canciones, convierte y envia al dispositivo.');
      const cut = {};
      // Dropped on the window, the folder opens the import dialog at its summary.
      window.__SORVANTA_DISPATCH__('svt://drag-drop', JSON.stringify({ paths: [${JSON.stringify(folder)}], position: { x: 0, y: 0 } }));
      await until('the summary', () => document.querySelector('.import-modal .folder'));
      click('.import-foot .btn.primary');
      await until('the import', () => document.querySelector('.import-modal .close'));
      await settle();
      cut.import = ${inPageScript(cutGlyphs, '.import-modal')};
      click('.import-foot .btn.primary');
      for (const view of ['albums', 'artists']) {
        click('.sidebar-entry[data-view="' + view + '"]');
        await until(view, () => document.querySelector('.split-list .list-item'));
        click('.split-list .list-item');
        await settle();
        cut[view] = ${inPageScript(cutGlyphs, '.workspace')};
      }
      click('.sidebar-entry[data-view="songs"]');
      await until('the songs', () => document.querySelector('.song-row'));
      click('.bulk-actions .btn');
      await settle();
      document.querySelectorAll('.bulk-actions .btn')[2].click();
      click('.queue-dropdown .header-action');
      await until('the queue', () => document.querySelector('.queue-dropdown .queue-track-title'));
      await settle();
      cut.queue = ${inPageScript(cutGlyphs, '.queue-dropdown')};
      click('.queue-dropdown .header-action');
      await until('the queue to close', () => !document.querySelector('.queue-dropdown .dropdown-content'));
      await settle();
      cut.songs = ${inPageScript(cutGlyphs, '.workspace')};
      return JSON.stringify({ width: innerWidth, cut, crowded: ${inPageScript(crowding)} });
    `);
    const out = join(dir, 'out');
    const run = spawnSync('xvfb-run', ['-a', '-s', `-screen 0 ${width}x${height}x24`, join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(join(dir, 'data'), { SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_SCRIPT: script }),
      encoding: 'utf8',
      timeout: 90_000,
    });
    expect(run.status, run.stderr).toBe(0);
    const probe = JSON.parse(readFileSync(join(out, 'probe.json'), 'utf8')) as { script?: string };
    const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
    mkdirSync(artefacts, { recursive: true });
    copyFileSync(join(out, 'window.png'), join(artefacts, `window-songs-${Math.min(width, 1600)}.png`));
    expect(JSON.parse(probe.script ?? 'null')).toEqual({
      width: Math.min(width, 1600),
      cut: { import: [], albums: [], artists: [], queue: [], songs: [] },
      crowded: [],
    });
  }, 120_000);

  it('keeps screenshots of the frame: light, dark, and 800 px wide', () => {
    const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
    mkdirSync(artefacts, { recursive: true });
    // The pixel colour at a point of the window, as ImageMagick writes it.
    const pixel = (file: string, x: number, y: number) =>
      spawnSync('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:'], { encoding: 'utf8' }).stdout.trim();
    const size = (file: string) => spawnSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).stdout.trim();
    const shots: [string, Record<string, string>, string[]][] = [
      ['window-light.png', {}, []],
      ['window-dark.png', { GTK_THEME: 'Adwaita:dark' }, []],
      ['window-800.png', {}, ['800']],
    ];
    for (const [name, env, args] of shots) {
      const file = join(artefacts, name);
      const run = spawnSync(
        'xvfb-run',
        ['-a', '-s', '-screen 0 1920x1080x24', fileURLToPath(new URL('./window-shot.sh', import.meta.url)), join(buildDir, 'bin/sorvanta'), file, ...args],
        {
          // The X capture sees the page only when WebKit draws without GPU compositing.
          env: windowEnv(join(root, 'shots-data'), { ...env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' }),
          encoding: 'utf8',
          timeout: 60_000,
        },
      );
      expect(run.status, `${name}: ${run.stderr}`).toBe(0);
    }
    expect(size(join(artefacts, 'window-800.png'))).toBe('800 960');
    // The content area takes the page background of each appearance.
    expect(pixel(join(artefacts, 'window-light.png'), 1200, 700)).toBe('srgb(255,255,255)');
    expect(pixel(join(artefacts, 'window-dark.png'), 1200, 700)).toBe('srgb(31,31,31)');
  });

  describe("the form fields under the desktop's theme", () => {
    // The window is opened on a view as a user opens it, the fields are read from its
    // snapshot: the text against its own box, where the engine draws the control.
    const READY_TEXT = 'Importa canciones, convierte y envia al dispositivo.';
    const probeScript = (view: string, fields: string[], typed: Record<string, string>) => `
      const until = (test) => new Promise((res, rej) => {
        const end = Date.now() + 20000;
        const step = () => (test() ? res() : Date.now() > end ? rej(new Error('timed out')) : setTimeout(step, 50));
        step();
      });
      // Once the start-up has ended, as a user meets the view.
      await until(() => document.querySelector('[data-activity]')?.textContent === ${JSON.stringify(READY_TEXT)});
      document.querySelector('.sidebar-entry[data-view="${view}"]').click();
      const fields = ${JSON.stringify(fields)};
      await until(() => fields.every((f) => document.querySelector(f)));
      for (const [field, text] of Object.entries(${JSON.stringify(typed)})) {
        const input = document.querySelector(field);
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
      // Past the view's own transitions.
      await new Promise((r) => setTimeout(r, 600));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return JSON.stringify({
        dark: matchMedia('(prefers-color-scheme: dark)').matches,
        boxes: fields.map((f) => {
          const r = document.querySelector(f).getBoundingClientRect();
          return [f, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
        }),
      });
    `;
    const views: [view: string, fields: string[], typed: Record<string, string>][] = [
      [
        'settings',
        ['[data-card="language"] select', '#settings-output-structure', '#settings-ffmpeg-source', '#settings-concurrency', '#settings-acoustid-key'],
        { '#settings-acoustid-key': 'clave' },
      ],
      ['sync', ['.sync-select'], {}],
    ];
    // WCAG's relative luminance and contrast of two sRGB colours.
    const luminance = ([r, g, b]: number[]) => {
      const lin = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r!) + 0.7152 * lin(g!) + 0.0722 * lin(b!);
    };
    const contrast = (a: number[], b: number[]) => {
      const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
      return (x! + 0.05) / (y! + 0.05);
    };
    // Inside the box, clear of its outline, left of a select's arrow: its commonest
    // colour is the box, the colour that stands out most from it the text.
    const readField = (shot: string, [x, y, w, h]: number[]) => {
      const crop = `${Math.round(w! * 0.6)}x${h! - 8}+${x! + 4}+${y! + 4}`;
      const raw = spawnSync('convert', [shot, '-crop', crop, '+repage', '-depth', '8', 'rgb:-']).stdout as Buffer;
      const counts = new Map<number, number>();
      for (let i = 0; i + 2 < raw.length; i += 3) {
        const key = (raw[i]! << 16) | (raw[i + 1]! << 8) | raw[i + 2]!;
        counts.set(key, (counts.get(key) ?? 0) + 1);
      }
      const rgb = (key: number) => [key >> 16, (key >> 8) & 255, key & 255];
      const box = rgb([...counts.entries()].sort((a, b) => b[1] - a[1])[0]![0]);
      const text = [...counts.keys()].map(rgb).reduce((best, c) => (contrast(c, box) > contrast(best, box) ? c : best), box);
      return { box, text, ratio: Math.round(contrast(box, text) * 100) / 100 };
    };

    it.each([
      ['dark', 'Adwaita:dark'],
      ['light', 'Adwaita'],
    ] as const)('%s appearance (GTK_THEME=%s): every field is readable and takes the appearance', (appearance, theme) => {
      const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
      mkdirSync(artefacts, { recursive: true });
      const dir = join(root, `fields-${appearance}`);
      const found: unknown[] = [];
      for (const [view, fields, typed] of views) {
        const script = join(dir, `${view}.js`);
        mkdirSync(dir, { recursive: true });
        writeFileSync(script, probeScript(view, fields, typed));
        const out = join(dir, view);
        const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
          env: windowEnv(join(dir, 'data'), { GTK_THEME: theme, SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_SCRIPT: script }),
          encoding: 'utf8',
          timeout: 90_000,
        });
        expect(run.status, run.stderr).toBe(0);
        const probe = JSON.parse(readFileSync(join(out, 'probe.json'), 'utf8')) as { script?: string };
        const seen = JSON.parse(probe.script ?? 'null') as { dark: boolean; boxes: [string, number, number, number, number][] } | null;
        expect(seen, probe.script).not.toBeNull();
        expect(seen!.dark).toBe(appearance === 'dark');
        const shot = join(artefacts, `window-${view}-${appearance}.png`);
        copyFileSync(join(out, 'window.png'), shot);
        for (const [field, ...box] of seen!.boxes) {
          const read = readField(shot, box);
          // Dark: a dark box under lighter text; light: a light box under darker text.
          const boxLight = luminance(read.box) > 0.5;
          const textLighter = luminance(read.text) > luminance(read.box);
          const fits = read.ratio >= 3 && boxLight === (appearance === 'light') && textLighter === (appearance === 'dark');
          if (!fits) found.push({ view, field, ...read });
        }
      }
      expect(found).toEqual([]);
    }, 240_000);
  });

  it("sends each web-service request with the User-Agent the page names for it", async () => {
    const services = await startFakeWebServices();
    try {
      const dir = join(root, 'agents');
      const data = join(dir, 'data');
      // The window is one process and the fake answers in this one: the run must not block.
      const run = async (name: string, script: string) => {
        const file = join(dir, `${name}.js`);
        mkdirSync(dir, { recursive: true });
        writeFileSync(file, script);
        const out = join(dir, name);
        const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
          env: windowEnv(data, { ...services.environment, SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_SCRIPT: file }),
          stdio: ['ignore', 'ignore', 'pipe'],
        });
        let stderr = '';
        child.stderr.on('data', (d) => (stderr += d.toString()));
        const status = await new Promise<number | null>((res) => child.once('exit', res));
        expect(status, stderr).toBe(0);
        return (JSON.parse(readFileSync(join(out, 'probe.json'), 'utf8')) as { script?: string }).script;
      };
      // First the settings point the page at the fake and the library gets an artist;
      // then the artist's page is opened as a user opens it, and it asks the services.
      const track = {
        trackUuid: 'track_agents_1', contentId: null, title: 'Uno', artist: 'Ébano', genres: [], durationSeconds: null,
        fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1, sourcePath: join(home, 'Music', 'uno.mp3'),
        fileName: 'uno.mp3', extension: 'mp3', fileSizeBytes: 8, sourceRootPath: null,
      };
      expect(
        await run('prepare', `
          const settings = ${JSON.stringify(services.settings)};
          for (const [key, value] of Object.entries(settings)) await window.__SORVANTA__.invoke('set_app_setting', { key, value });
          await window.__SORVANTA__.invoke('catalog_upsert_tracks', { tracks: [${JSON.stringify(track)}] });
          return 'prepared';
        `),
      ).toBe('prepared');
      const origin = services.origin;
      const seen = await run('artist', `
        const until = (test) => new Promise((res, rej) => {
          const end = Date.now() + 20000;
          const step = () => (test() ? res() : Date.now() > end ? rej(new Error('timed out')) : setTimeout(step, 50));
          step();
        });
        await until(() => document.querySelector('.artist-card'));
        document.querySelector('.artist-card').click();
        const asked = (prefix) => performance.getEntriesByType('resource').some((e) => e.name.startsWith(${JSON.stringify(origin)} + prefix));
        await until(() => asked('/musicbrainz/ws/2/artist?') && asked('/discogs/database/search?'));
        // The hook itself: an address named to the window goes out with that agent even
        // when the fetch names none; an address not named keeps the engine's own.
        const base = ${JSON.stringify(origin)} + '/musicbrainz/ws/2/artist?query=';
        window.__SORVANTA_REQUEST_AGENT__(base + 'named', 'SorvantaHookCheck/1');
        await fetch(base + 'named');
        await fetch(base + 'unnamed');
        return 'asked';
      `);
      expect(seen).toBe('asked');
      const agentOf = (service: 'musicbrainz' | 'discogs', path: string) =>
        services.requestsTo(service).filter((r) => r.method === 'GET' && r.path === path).map((r) => r.headers['user-agent']);
      expect(agentOf('musicbrainz', '/ws/2/artist')[0]).toBe('SorvantaDesktop/1.0.0 ( tests@example.invalid )');
      expect(agentOf('discogs', '/database/search')[0]).toBe('SorvantaDesktop/1.0.0');
      const byQuery = (q: string) => services.requestsTo('musicbrainz').find((r) => r.rawQuery === `query=${q}`)?.headers['user-agent'];
      expect(byQuery('named')).toBe('SorvantaHookCheck/1');
      expect(byQuery('unnamed')).toMatch(/AppleWebKit/);
    } finally {
      await services.close();
    }
  }, 120_000);

  it('writes a whole library posted at once as the ordinary reading writes a smaller one', () => {
    // A body of some megabytes is written batch by batch as it is read; a fault late in it
    // answers what the same fault answers in a small body, and leaves nothing written.
    const dir = join(root, 'large-library');
    const out = join(dir, 'out');
    const file = join(dir, 'script.js');
    mkdirSync(dir, { recursive: true });
    writeFileSync(file, `
      const invoke = window.__SORVANTA__.invoke;
      const tracks = (large, bad) => Array.from({ length: 2600 }, (_, i) => ({
        trackUuid: 'big_' + i, contentId: null, title: 'T ' + i, artist: 'A ' + (i % 40), genres: ['Rock'],
        durationSeconds: null, fingerprint: large ? 'f'.repeat(2000) + i : null, metadataState: 'local_ok',
        metadataConfidence: 1, sourcePath: '/music/' + i + '.flac', fileName: i + '.flac', extension: 'flac',
        fileSizeBytes: 1000 + i, sourceRootPath: null, ...(bad && i === 2400 ? { year: 'nineteen' } : {}),
      }));
      const failure = (p) => p.then(() => 'no error', (e) => String(e));
      const badLarge = await failure(invoke('catalog_upsert_tracks', { tracks: tracks(true, true) }));
      const badSmall = await failure(invoke('catalog_upsert_tracks', { tracks: tracks(false, true) }));
      const afterBad = (await invoke('catalog_list_tracks')).length;
      const written = await invoke('catalog_upsert_tracks', { tracks: tracks(true, false) });
      const listed = await invoke('catalog_list_tracks');
      // The list, some megabytes, comes back gzipped: the page reads the same value as
      // from the ungzipped text.
      const res = await fetch('svt://app/ipc/catalog_list_tracks', { method: 'POST', body: '{}' });
      const encoding = res.headers.get('X-Svt-Encoding');
      const text = await new Response(res.body.pipeThrough(new DecompressionStream('gzip'))).text();
      return JSON.stringify({ badLarge, badSmall, afterBad, written, listed: listed.length,
        fingerprints: listed.filter((t) => t.fingerprint === 'f'.repeat(2000) + t.trackUuid.slice(4)).length,
        encoding, same: JSON.stringify(JSON.parse(text)) === JSON.stringify(listed) });
    `);
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(join(dir, 'data'), { SVT_WINDOW_PROBE: out, SVT_WINDOW_PROBE_SCRIPT: file }),
      encoding: 'utf8',
      timeout: 90_000,
    });
    expect(run.status, run.stderr).toBe(0);
    const probe = JSON.parse(readFileSync(join(out, 'probe.json'), 'utf8')) as { script?: string };
    const got = JSON.parse(probe.script ?? 'null');
    expect(got.badSmall).not.toBe('no error');
    expect(got).toEqual({ badLarge: got.badSmall, badSmall: got.badSmall, afterBad: 0, written: 2600, listed: 2600,
      fingerprints: 2600, encoding: 'gzip', same: true });
  }, 120_000);

  it("runs a probe's early script in the page before the page's own scripts, after the host object", () => {
    const dir = join(root, 'early');
    mkdirSync(dir, { recursive: true });
    // The engine starts sound only on a user's own input: the play entry is focused and
    // Return pressed on the display, by xdg-open's stand-in, which the page calls on.
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexec xdotool key Return\n', { mode: 0o755 });
    const pressReturn = `
      item.focus();
      await fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/return' }) });
    `;
    const early = join(dir, 'early.js');
    const late = join(dir, 'late.js');
    writeFileSync(early, `window.__early = { host: !!window.__SORVANTA__, state: document.readyState, scripts: document.scripts.length };`);
    writeFileSync(late, 'return JSON.stringify(window.__early ?? null);');
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(join(dir, 'data'), { SVT_WINDOW_PROBE: join(dir, 'out'), SVT_WINDOW_PROBE_SCRIPT: late, SVT_WINDOW_PROBE_EARLY_SCRIPT: early }),
      encoding: 'utf8',
      timeout: 90_000,
    });
    expect(run.status, run.stderr).toBe(0);
    const probe = JSON.parse(readFileSync(join(dir, 'out', 'probe.json'), 'utf8')) as { script?: string };
    expect(JSON.parse(probe.script ?? 'null')).toEqual({ host: true, state: 'loading', scripts: 0 });
  });

  // Long enough to be measured: one under HOME, one outside it.
  it('plays at its speed and "Pausar" stops it, a track under HOME and one outside', () => {
    const dir = join(root, 'player');
    mkdirSync(join(dir, 'outside'), { recursive: true });
    const inside = join(home, 'Music', 'tono largo dentro.mp3');
    const outside = join(dir, 'outside', 'tono largo fuera.flac');
    makeTone(inside, 20, ['-c:a', 'libmp3lame', '-b:a', '64k']);
    makeTone(outside, 20, ['-c:a', 'flac']);
    const tracks = [libraryTrack('track_00000000000000c3', inside, 'Tono largo dentro'), libraryTrack('track_00000000000000d4', outside, 'Tono largo fuera')];
    // The engine starts sound only on a user's own input: the play entry is focused and
    // Return pressed on the display, by xdg-open's stand-in, which the page calls on.
    const bin = join(dir, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexec xdotool key Return\n', { mode: 0o755 });
    const pressReturn = `
      item.focus();
      await fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/return' }) });
    `;
    const early = join(dir, 'early.js');
    const script = join(dir, 'script.js');
    writeFileSync(early, `localStorage.setItem('svt_tracks', ${JSON.stringify(JSON.stringify(tracks))});`);
    writeFileSync(script, `
      await new Promise((res) => {
        const step = () => (document.querySelector('[data-activity]')?.textContent === '2 canciones listas.' ? res() : setTimeout(step, 50));
        step();
      });
      ${playerScript(['Tono largo dentro', 'Tono largo fuera'], pressReturn)}
    `);
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(join(dir, 'data'), {
        SVT_WINDOW_PROBE: join(dir, 'out'),
        SVT_WINDOW_PROBE_SCRIPT: script,
        SVT_WINDOW_PROBE_EARLY_SCRIPT: early,
        PATH: `${bin}:${process.env.PATH}`,
      }),
      encoding: 'utf8',
      timeout: 90_000,
    });
    expect(run.status, run.stderr).toBe(0);
    const probe = JSON.parse(readFileSync(join(dir, 'out', 'probe.json'), 'utf8')) as { script?: string; probeError?: string };
    expect(probe.probeError).toBeUndefined();
    const played = JSON.parse(probe.script ?? 'null') as PlayedTrack[] | null;
    expect(Array.isArray(played), probe.script).toBe(true);
    expectPlayedAtItsSpeed(played!, [
      // The engine's media player loads only http(s), blob and file addresses: the asset
      // scheme fails at once, so a track under HOME takes its one fallback too.
      { title: 'Tono largo dentro', route: 'stream', activity: 'Transmitiendo Tono largo dentro…' },
      { title: 'Tono largo fuera', route: 'stream', activity: 'Transmitiendo Tono largo fuera…' },
    ]);
  }, 120_000);

  // The signal goes to the program itself; a shell inside xvfb-run reports its status.
  it.each(['SIGTERM', 'SIGINT'] as const)('ends cleanly on %s, as when the window is closed', async (signal) => {
    const dir = join(root, signal);
    mkdirSync(dir, { recursive: true });
    const pidFile = join(dir, 'pid');
    const database = join(dir, 'data', 'com.sorvanta.desktop', 'sorvanta_metadata.db');
    const child = spawn(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1280x800x24', 'sh', '-c', '"$0" & echo $! > "$1"; wait $!; echo "status=$?"',
        join(buildDir, 'bin/sorvanta'), pidFile],
      {
        env: windowEnv(join(dir, 'data')),
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d.toString()));
    child.stderr.on('data', (d) => (err += d.toString()));
    const ended = new Promise<void>((res) => child.once('exit', () => res()));
    // Up once the set-up step has made the database.
    const until = Date.now() + 45_000;
    while (!(existsSync(pidFile) && existsSync(database)) && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(existsSync(database), err).toBe(true);
    process.kill(Number(readFileSync(pidFile, 'utf8').trim()), signal);
    await ended;
    expect(out.trim(), err).toBe('status=0');
    // The set-up step's writes were folded into the database file.
    const wal = `${database}-wal`;
    expect(existsSync(wal) ? statSync(wal).size : 0).toBe(0);
  });

  // The end comes while a command waits on the command thread for a tool that ends the
  // application itself (a stand-in for fpcalc), with a write and a flood of calls that use
  // the host queued behind it: the program finishes them all, then ends cleanly, the write
  // saved and folded into the database file. Each case ends it in another way; in one a
  // dialog is open, which the end answers as cancelled.
  it.each([
    ['SIGTERM', 'kill -TERM $PPID', false],
    ['SIGTERM with a dialog open', 'kill -TERM $PPID', true],
    ['SIGINT', 'kill -INT $PPID', false],
    ['Quit (Ctrl+Q)', 'xdotool key ctrl+q', false],
  ] as const)('finishes the commands under way when it ends by %s', async (how, close, dialog) => {
    const dir = join(root, `busy-${how.replace(/\W+/g, '-')}`);
    const data = join(dir, 'data');
    const folder = join(data, 'com.sorvanta.desktop');
    const database = join(folder, 'sorvanta_metadata.db');
    const sent = join(dir, 'sent.log');
    const song = join(dir, 'song.mp3');
    mkdirSync(join(folder, 'tools'), { recursive: true });
    writeFileSync(song, 'not really audio');
    // The cached fpcalc is the one the program runs. It waits until the page has sent its
    // calls (the last one opens a link through xdg-open's stand-in, which notes it), then
    // ends the program.
    writeFileSync(
      join(folder, 'tools', 'fpcalc'),
      `#!/bin/sh\ni=0\nwhile [ ! -s '${sent}' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n${close}\n` +
        `echo '{"duration":1,"fingerprint":"AQAA"}'\n`,
      { mode: 0o755 },
    );
    const track = {
      trackUuid: 'track_busy_1', contentId: null, title: 'Detrás', artist: 'Ébano', genres: [], durationSeconds: null,
      fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1, sourcePath: song, fileName: 'song.mp3',
      extension: 'mp3', fileSizeBytes: 16, sourceRootPath: null,
    };
    const script = join(dir, 'script.js');
    writeFileSync(script, `
      const invoke = window.__SORVANTA__.invoke;
      const quiet = (p) => p.catch(() => {});
      ${dialog ? "quiet(fetch('svt://app/shell/dialog_open', { method: 'POST', body: '{}' }));" : ''}
      quiet(invoke('generate_fingerprint', { sourcePath: ${JSON.stringify(song)} }));
      quiet(invoke('catalog_upsert_tracks', { tracks: [${JSON.stringify(track)}] }));
      for (let i = 0; i < 1000; i++) quiet(invoke('get_fpcalc_status'));
      await new Promise((r) => setTimeout(r, 300));
      // A shell function: it goes to xdg-open straight, not behind the commands.
      quiet(fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/sent' }) }));
      await new Promise(() => {});  // the program ends before this does
    `);
    const { out, err } = await windowUntilItEnds(dir, data, script, sent);
    expect(existsSync(sent), err).toBe(true);
    expect(out.trim(), err).toBe('status=0');
    expect(existsSync(`${database}-wal`) ? statSync(`${database}-wal`).size : 0).toBe(0);
    // The write queued behind the command was made.
    const listed = spawnSync(join(buildDir, 'bin/sorvanta-bridge'), [], {
      env: { ...process.env, XDG_DATA_HOME: data, SVT_BRIDGE_STDIO: '1', SVT_LOOPBACK_ONLY: '1' },
      input: '{"id":1,"cmd":"catalog_list_tracks","args":{}}\n',
      encoding: 'utf8',
      timeout: 30_000,
    });
    const answer = JSON.parse(listed.stdout.split('\n').find((l) => l.startsWith('{"id":1')) ?? '{}');
    expect((answer.ok ?? []).map((t: { trackUuid: string }) => t.trackUuid), listed.stderr).toEqual(['track_busy_1']);
  }, 90_000);

  // An import runs on threads of its own, beside the command thread. When the program is
  // told to end in the middle of it, the import is waited for a while, and one that outlasts
  // the wait ends with the process; either way the program ends cleanly, its database whole.
  it.each([
    ['ends within the wait', 0.2],
    ['outlasts the wait', 30],
  ] as const)('ends cleanly on SIGTERM while an import %s', async (how, seconds) => {
    const dir = join(root, `import-${how.replace(/\W+/g, '-')}`);
    const data = join(dir, 'data');
    const folder = join(data, 'com.sorvanta.desktop');
    const database = join(folder, 'sorvanta_metadata.db');
    const music = join(dir, 'music');
    const started = join(dir, 'started');
    mkdirSync(join(folder, 'tools'), { recursive: true });
    mkdirSync(music, { recursive: true });
    const paths = [];
    for (let i = 0; i < 12; i++) {
      const path = join(music, `t${i}.mp3`);
      const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=f=${300 + 20 * i}:d=0.5`, '-ac', '1', path]);
      expect(made.status, made.stderr?.toString()).toBe(0);
      paths.push(path);
    }
    // The cached fpcalc: the first file's reading waits until the page has sent its calls
    // (the last one opens a link through xdg-open's stand-in, which notes it), then ends
    // the program; each reading takes its time.
    const sent = join(dir, 'sent.log');
    writeFileSync(
      join(folder, 'tools', 'fpcalc'),
      `#!/bin/sh\ncase "$*" in *'${music}'*) ;; *) echo 'fpcalc version 1.5.1'; exit 0 ;; esac\n` +
        `if mkdir '${started}' 2>/dev/null; then\n` +
        `  i=0; while [ ! -s '${sent}' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; kill -TERM $PPID\nfi\n` +
        `sleep ${seconds}\necho '{"duration":1,"fingerprint":"AQAA"}'\n`,
      { mode: 0o755 },
    );
    const script = join(dir, 'script.js');
    writeFileSync(script, `
      window.__SORVANTA__.invoke('batch_import_with_fingerprint', { paths: ${JSON.stringify(paths)} }).catch(() => {});
      await new Promise((r) => setTimeout(r, 300));
      fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/sent' }) })
        .catch(() => {});
      await new Promise(() => {});  // the program ends before this does
    `);
    const { out, err } = await windowUntilItEnds(dir, data, script, sent);
    expect(existsSync(started), err).toBe(true);
    expect(out.trim(), err).toBe('status=0');
    expect(existsSync(`${database}-wal`) ? statSync(`${database}-wal`).size : 0).toBe(0);
  }, 90_000);

  // An import through the folder dialog, ended while it waits on fingerprints, then a start
  // on the same folders: the import is listed where it stopped, with the text that says why.
  it.each([
    ['Quit (Ctrl+Q)', 'xdotool key ctrl+q'],
    ['the close button', `${fileURLToPath(new URL('../support/x11_close_window', import.meta.url))} $(xdotool search --onlyvisible --name '^Sorvanta$')`],
  ] as const)('an import ended by %s is listed after the restart with its progress and the text', async (how, close) => {
    const dir = join(root, `cut-${how.replace(/\W+/g, '-')}`);
    const data = join(dir, 'data');
    const music = join(home, 'Music', `Corte ${how.replace(/\W+/g, ' ').trim()}`);
    mkdirSync(music, { recursive: true });
    for (const [i, name] of ['uno', 'dos', 'tres', 'cuatro', 'cinco', 'slow-seis', 'slow-siete'].entries()) {
      const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=f=${300 + 20 * i}:d=0.5`, '-ac', '1', join(music, `${name}.mp3`)]);
      expect(made.status, made.stderr?.toString()).toBe(0);
    }
    // The slow fingerprints hold the import; a while after the first begins (the five quick
    // ones read and told), the window is ended.
    standInFpcalc(data, 20, `(sleep 3; ${close}) &`);
    // The folder dialog is answered as a user does: the path typed, then Return.
    const bin = join(dir, 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(
      join(bin, 'xdg-open'),
      `#!/bin/sh\nsleep 1.5\nxdotool windowfocus --sync "$(xdotool search --onlyvisible --name '.*' | tail -1)"\n` +
        `xdotool type /\nsleep 0.5\nxdotool type --delay 15 '${music.slice(1)}/'\nsleep 0.5\nxdotool key Return\n`,
      { mode: 0o755 },
    );
    const script = join(dir, 'import.js');
    writeFileSync(script, `
      const until = (test) => new Promise((res) => { const step = () => (test() ? res() : setTimeout(step, 50)); step(); });
      await until(() => document.querySelector('[data-activity]')?.textContent === 'Importa canciones, convierte y envia al dispositivo.');
      document.querySelector('.header-action[data-action="folder"]').click();
      fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/folder' }) }).catch(() => {});
      await until(() => document.querySelector('.import-modal .folder'));
      document.querySelector('.import-foot .btn.primary').click();
      await new Promise(() => {});  // the program ends before this does
    `);
    const { out, err } = await windowUntilItEnds(dir, data, script, join(dir, 'sent.log'), bin);
    expect(out.trim(), err).toBe('status=0');

    const read = join(dir, 'read.js');
    writeFileSync(read, `
      const until = (test) => new Promise((res) => { const step = () => (test() ? res() : setTimeout(step, 50)); step(); });
      const end = Date.now() + 20000;
      // The left-over job shows as waiting until the page's start-up has ended it: the row
      // read is the one it ended.
      await until(() => document.querySelector('.activity-row[data-state="cancelled"]') || Date.now() > end);
      return JSON.stringify([...document.querySelectorAll('.activity-row')].map((r) =>
        [r.getAttribute('data-state'), ...[...r.querySelectorAll('.activity-text > span')].map((t) => t.textContent)]));
    `);
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(data, { SVT_WINDOW_PROBE: join(dir, 'restart'), SVT_WINDOW_PROBE_SCRIPT: read }),
      encoding: 'utf8',
      timeout: 60_000,
    });
    expect(run.status, run.stderr).toBe(0);
    const probe = JSON.parse(readFileSync(join(dir, 'restart', 'probe.json'), 'utf8')) as { script?: string };
    expect(JSON.parse(probe.script ?? 'null'), probe.script).toEqual([
      ['cancelled', 'Analizando', expect.stringMatching(/^\d+ KB \/ \d+ KB$/), 'Interrumpido al cerrar la aplicación'],
    ]);
  }, 150_000);

  // The end of the program is one rule for every host (the JSON-lines and HTTP bridges are
  // ended the same way in tests/app_test.cpp): while a fingerprint on the command thread and
  // an import on threads of their own wait on an fpcalc that never ends, the window ends
  // within the one wait, not after the tool's own limit of two minutes, with status 0; the
  // answered write is in the database file, its log folded, and the private temporary
  // folder is gone.
  it.each([
    ['SIGTERM', 'kill -TERM $PPID'],
    ['SIGINT', 'kill -INT $PPID'],
    ['Quit (Ctrl+Q)', 'xdotool key ctrl+q'],
  ] as const)('ends within the one wait by %s while calls outlast it', async (how, close) => {
    const dir = join(root, `outlast-${how.replace(/\W+/g, '-')}`);
    const data = join(dir, 'data');
    const folder = join(data, 'com.sorvanta.desktop');
    const database = join(folder, 'sorvanta_metadata.db');
    const tmp = join(dir, 'tmp');
    const sent = join(dir, 'sent.log');
    const asked = join(dir, 'asked');
    const song = join(dir, 'song.mp3');
    mkdirSync(join(folder, 'tools'), { recursive: true });
    mkdirSync(tmp, { recursive: true });
    const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'anoisesrc=d=2:c=pink', '-f', 'lavfi', '-i',
      'color=c=red:s=64x48:d=1', '-map', '0:a', '-map', '1:v', '-frames:v', '1', '-c:v', 'mjpeg',
      '-disposition:v:0', 'attached_pic', '-c:a', 'libmp3lame', song]);
    expect(made.status, made.stderr?.toString()).toBe(0);
    // The cached fpcalc answers its version and never a fingerprint. The first reading waits
    // until the page has sent its calls (the last one opens a link through xdg-open's
    // stand-in, which notes it), then notes the temporary folder and the time, and ends the
    // program.
    writeFileSync(
      join(folder, 'tools', 'fpcalc'),
      `#!/bin/sh\ncase "$*" in *-json*) ;; *) echo 'fpcalc version 1.5.1'; exit 0 ;; esac\n` +
        `if mkdir '${dir}/started' 2>/dev/null; then\n` +
        `  i=0; while [ ! -s '${sent}' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n` +
        `  ls '${tmp}' > '${dir}/tmp-before'; date +%s.%N > '${asked}'; ${close}\nfi\nexec sleep 3600\n`,
      { mode: 0o755 },
    );
    const track = {
      trackUuid: 'track_outlast_1', contentId: null, title: 'Detrás', artist: 'Ébano', genres: [],
      durationSeconds: null, fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1, sourcePath: song,
      fileName: 'song.mp3', extension: 'mp3', fileSizeBytes: 16, sourceRootPath: null,
    };
    const script = join(dir, 'script.js');
    writeFileSync(script, `
      const invoke = window.__SORVANTA__.invoke;
      const quiet = (p) => p.catch(() => {});
      await invoke('catalog_upsert_tracks', { tracks: [${JSON.stringify(track)}] });
      // The cover's extraction works in the private temporary folder.
      await invoke('extract_cover_art', { request: { sourcePath: ${JSON.stringify(song)} } });
      // The import first: the command thread hands it to threads of its own, then blocks.
      quiet(invoke('batch_import_with_fingerprint', { paths: [${JSON.stringify(song)}] }));
      quiet(invoke('generate_fingerprint', { sourcePath: ${JSON.stringify(song)} }));
      await new Promise((r) => setTimeout(r, 300));
      quiet(fetch('svt://app/shell/open_external', { method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1/sent' }) }));
      await new Promise(() => {});  // the program ends before this does
    `);
    const ours = () => readdirSync(tmp).filter((n) => n.startsWith('svt-'));
    const { out, err } = await windowUntilItEnds(dir, data, script, sent, undefined, { TMPDIR: tmp });
    const took = Date.now() / 1000 - Number(readFileSync(asked, 'utf8'));
    expect(out.trim(), err).toBe('status=0');
    expect(took, err).toBeLessThan(45);
    expect(readFileSync(join(dir, 'tmp-before'), 'utf8')).toMatch(/^svt-/m);
    expect(ours()).toEqual([]);
    expect(existsSync(`${database}-wal`) ? statSync(`${database}-wal`).size : 0).toBe(0);
    const copy = join(dir, 'alone.db');
    copyFileSync(database, copy);
    const listed = spawnSync('sqlite3', [copy, 'SELECT track_uuid FROM catalog_tracks;'], { encoding: 'utf8' });
    expect(listed.stdout, listed.stderr).toBe('track_outlast_1\n');
  }, 90_000);

  describe('one program per application-data folder', () => {
    const secondWindow = (data: string, probe: string) => {
      const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'bin/sorvanta')], {
        env: windowEnv(data, probe ? { SVT_WINDOW_PROBE: probe } : {}),
        encoding: 'utf8',
        timeout: 60_000,
      });
      const note = join(probe, 'second-window.txt');
      return { status: run.status, stderr: run.stderr, note: existsSync(note) ? readFileSync(note, 'utf8') : null };
    };
    const stdioBridge = (data: string) =>
      spawnSync(join(buildDir, 'bin/sorvanta-bridge'), [], {
        env: { ...process.env, XDG_DATA_HOME: data, SVT_BRIDGE_STDIO: '1', SVT_LOOPBACK_ONLY: '1' },
        input: '',
        encoding: 'utf8',
        timeout: 30_000,
      });
    // Every entry of the application-data folder with its size and time.
    const listing = (data: string) =>
      spawnSync('ls', ['-lAR', '--time-style=full-iso', join(data, 'com.sorvanta.desktop')], { encoding: 'utf8' }).stdout;

    it('a window first: a second window brings it to the front, a bridge refuses', async () => {
      const dir = join(root, 'held-by-window');
      const data = join(dir, 'data');
      const database = join(data, 'com.sorvanta.desktop', 'sorvanta_metadata.db');
      const first = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'bin/sorvanta')], {
        env: windowEnv(data),
        stdio: 'ignore',
        detached: true,
      });
      try {
        const until = Date.now() + 45_000;
        while (!existsSync(database) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
        expect(existsSync(database)).toBe(true);
        const second = secondWindow(data, join(dir, 'probe'));
        expect(second.status, second.stderr).toBe(0);
        expect(second.note).toBe('brought to front');
        const bridge = stdioBridge(data);
        expect(bridge.status).toBe(1);
        expect(bridge.stderr).toBe(`Sorvanta is already running with the application data in ${join(data, 'com.sorvanta.desktop')}\n`);
      } finally {
        const ended = exited(first);
        process.kill(-first.pid!, 'SIGTERM');
        await ended;
      }
    });

    it('a bridge first: a window says so in a dialog and ends with status 0, touching nothing', async () => {
      const dir = join(root, 'held-by-bridge');
      const data = join(dir, 'data');
      const bridge = spawn(join(buildDir, 'bin/sorvanta-bridge'), [], {
        env: { ...process.env, XDG_DATA_HOME: data, SVT_LOOPBACK_ONLY: '1' },
        stdio: ['ignore', 'pipe', 'ignore'],
      });
      try {
        await new Promise<void>((res) => bridge.stdout!.once('data', () => res()));
        await new Promise((r) => setTimeout(r, 500));
        const before = listing(data);
        const second = secondWindow(data, join(dir, 'probe'));
        expect(second.status, second.stderr).toBe(0);
        expect(second.note).toBe('Sorvanta ya se está ejecutando.');
        expect(listing(data)).toBe(before);
      } finally {
        const ended = exited(bridge);
        bridge.kill('SIGKILL');
        await ended;
      }
    });
  });

  it('a folder it cannot use: the window says which and why in a dialog and ends with status 1', () => {
    const dir = join(root, 'refused');
    const data = join(dir, 'data');
    const folder = join(data, 'com.sorvanta.desktop');
    mkdirSync(join(folder, 'sorvanta.lock'), { recursive: true });
    const probe = join(dir, 'probe');
    const run = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', join(buildDir, 'bin/sorvanta')], {
      env: windowEnv(data, { SVT_WINDOW_PROBE: probe }),
      encoding: 'utf8',
      timeout: 60_000,
    });
    expect(run.status, run.stderr).toBe(1);
    const note = join(probe, 'folder-dialog.txt');
    expect(existsSync(note) ? readFileSync(note, 'utf8') : null).toBe(
      `Sorvanta no puede usar la carpeta de datos ${folder}: Is a directory (os error 21)`,
    );
    expect(existsSync(join(folder, 'sorvanta_metadata.db'))).toBe(false);
  });

  it('ends with status 101 when there is no display', () => {
    const env = { ...process.env, XDG_DATA_HOME: join(root, 'data') };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(join(buildDir, 'bin/sorvanta'), [], { env, encoding: 'utf8', timeout: 30_000 });
    expect(run.status).toBe(101);
    expect(run.stderr).toContain('cannot open a display');
  });
});
