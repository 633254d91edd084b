// Shared set-up of the browser tests: the bridge as a child process, Debian's chromium
// through playwright-core, and fresh folders. Everything talks to loopback only.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { expect } from 'vitest';

export const buildDir = resolve(process.env.SVT_BUILD_DIR ?? fileURLToPath(new URL('../../build/debug', import.meta.url)));

export function freshDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), `svt_${prefix}_`));
}

export interface Bridge {
  url: string;
  origin: string;
  port: number;
  token: string;
  child: ChildProcess;
  stderr: () => string;
  stop: () => Promise<number | null>;
}

// A session bus that never answers: the programs under test keep credentials in memory
// and never reach the keyring of the session the tests run in. A test that wants a
// lasting store gives the address of a private bus of its own.
export const NO_SESSION_BUS = 'unix:path=/nonexistent/svt-no-session-bus';

export interface PrivateKeyring {
  /** The private bus's address, for DBUS_SESSION_BUS_ADDRESS. */
  address: string;
  close: () => Promise<void>;
}

function ended(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((r) => child.once('exit', () => r()));
}

// A Secret Service of the tests' own: a private session bus and Debian's gnome-keyring
// on it, its login keyring created (and unlocked) with an empty password, all of it in
// `dir`. The session the tests run in is never touched.
export async function startPrivateKeyring(dir: string): Promise<PrivateKeyring> {
  for (const sub of ['home', 'data', 'run']) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  const env = {
    ...process.env,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    DISPLAY: '',
  };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${join(dir, 'bus')}`], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address: string = await new Promise((res, rej) => {
    createInterface({ input: bus.stdout! }).once('line', res);
    bus.once('exit', (code) => rej(new Error(`dbus-daemon exited with ${code}`)));
  });
  const busEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: busEnv,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin!.end('\n');
  const close = async () => {
    keyring.kill('SIGTERM');
    bus.kill('SIGTERM');
    await Promise.all([ended(keyring), ended(bus)]);
  };
  // Its name owned, so that nothing the bus would start in its place answers instead.
  const owned = () =>
    execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env: busEnv, encoding: 'utf8' }).includes('boolean true');
  for (let waited = 0; !owned(); waited += 50) {
    if (waited > 10_000 || keyring.exitCode !== null) {
      await close();
      throw new Error('the private keyring did not start');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { address, close };
}

// Starts sorvanta-bridge and waits for its first line, the address with the token.
export async function startBridge(env: Record<string, string>): Promise<Bridge> {
  const child = spawn(join(buildDir, 'bin/sorvanta-bridge'), [], {
    env: { ...process.env, SVT_LOOPBACK_ONLY: '1', DBUS_SESSION_BUS_ADDRESS: NO_SESSION_BUS, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stderr!.on('data', (d) => (err += d.toString()));
  const first: string = await new Promise((res, rej) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', res);
    child.once('exit', (code) => rej(new Error(`bridge exited with ${code}: ${err}`)));
  });
  const m = /^Sorvanta bridge listening at (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)$/.exec(first);
  if (!m) throw new Error(`unexpected first line: ${first}`);
  return {
    url: `${m[1]}/?token=${m[3]}`,
    origin: m[1],
    port: Number(m[2]),
    token: m[3],
    child,
    stderr: () => err,
    stop: () =>
      new Promise((res) => {
        if (child.exitCode !== null) return res(child.exitCode);
        child.once('exit', (code) => res(code));
        child.kill('SIGTERM');
      }),
  };
}

// Debian's chromium with flags that keep it off the network, and a fresh profile.
export async function launchBrowser(): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = freshDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.SVT_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // No name resolves: a page that reaches for a public service fails at once.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*, EXCLUDE [::1]',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export const artefactDir = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');

/** A command through the page's own shell object, the way the page sends it. */
export async function invokeIn<T>(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([c, a]) => window.__SORVANTA__!.invoke(c, a), [cmd, args] as const) as Promise<T>;
}

/** The bridge keeps the answer until the next dialog asks for it. */
export async function answerNextDialog(page: Page, bridge: Bridge, answer: unknown): Promise<void> {
  const res = await page.request.post(`${bridge.origin}/test/dialog-answer`, {
    data: JSON.stringify(answer),
    headers: { 'Content-Type': 'application/json' },
  });
  if (res.status() !== 200) throw new Error(`dialog answer refused: ${res.status()}`);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(artefactDir, { recursive: true });
  await page.screenshot({ path: join(artefactDir, `${name}.png`) });
}

/** A few seconds of tagged noise as MP3; the seed makes each file's content its own. */
export function makeNoiseTrack(path: string, tags: Record<string, string>, seconds: number, seed = 1): void {
  const metadata = Object.entries(tags).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]);
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:a=0.2:seed=${seed}`,
    ...metadata, '-c:a', 'libmp3lame', '-b:a', '64k', path,
  ]);
}

/**
 * Waits until the element has ended its opening, so that its box is the one it is drawn
 * with: no enter transition is still to start on it or on an element around it (the first
 * frames hold the "from" state with nothing running yet), and no finite animation of it,
 * of an element around it or within it still runs. Endless ones (spinners) are no opening.
 */
export async function afterOpening(page: Page, selector: string): Promise<void> {
  await page.waitForFunction(
    (sel) => {
      const el = document.querySelector(sel);
      if (!el) return false;
      for (let a: Element | null = el; a; a = a.parentElement)
        if ([...a.classList].some((c) => /-enter-(from|active|to)$/.test(c))) return false;
      return document.getAnimations().every((animation) => {
        const target = (animation.effect as KeyframeEffect | null)?.target;
        if (!target || !(target === el || target.contains(el) || el.contains(target))) return true;
        if (animation.playState === 'finished' || animation.playState === 'idle') return true;
        return animation.effect!.getComputedTiming().endTime === Infinity;
      });
    },
    selector,
    { timeout: 10_000 },
  );
}

/** One computed style: where to look, which property, its value in the light and (when it differs) the dark appearance. */
export type StyleCase = [selector: string, property: string, light: string, dark?: string];

/** Checks each case in the light and then the dark appearance, and goes back to light. */
export async function expectStyles(page: Page, cases: StyleCase[]): Promise<void> {
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [selector, property, light, dark] of cases) {
      const want = scheme === 'dark' && dark !== undefined ? dark : light;
      // Colours that change with a transition are given the time to reach their value.
      const got = () =>
        page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p).trim(), property);
      await expect.poll(async () => [scheme, selector, property, await got()]).toEqual([scheme, selector, property, want]);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

/** A library track as the page keeps it in local storage, for a file at the path. */
export function libraryTrack(id: string, path: string, title: string) {
  const name = path.split('/').pop()!;
  const folder = path.slice(0, path.lastIndexOf('/'));
  return {
    id,
    title,
    artist: 'Sorvanta Test',
    album: 'Fixtures',
    sourcePath: path,
    fileName: name,
    extension: name.split('.').pop(),
    fileSizeBytes: 1000,
    sha256: '',
    folderPath: folder,
    folderName: folder.split('/').pop(),
  };
}

/** A sine tone of some seconds, encoded with the given codec arguments. */
export function makeTone(path: string, seconds: number, codec: string[]): void {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, ...codec, path]);
}

/** What the player did with one track: see `playerScript`. */
export interface PlayedTrack {
  title: string;
  src: string;
  activity: string;
  /** Media seconds per wall-clock second over four seconds of playing. */
  speed: number;
  /** The audio element's pause events in the six seconds from the play request on. */
  pauses: number;
  /** Whether a sample of the position ever went back while playing. */
  wentBack: boolean;
  /** Two seconds after "Pausar": the element's state, its advance over one more second, the button. */
  pausedAfter: boolean;
  advanceAfterPause: number;
  buttonAfterPause: string | null;
}

/**
 * The body of an async function, run in the page as it is (Chromium through Playwright, the
 * window as its probe script), answering a JSON list of `PlayedTrack`: each title is played
 * from the songs view through its actions menu, measured while it plays, then paused with
 * the mini player's button. `press` is the statements that choose the menu's play entry,
 * `item`: a click by default; the window's engine starts sound only on a user's own input.
 */
export function playerScript(titles: string[], press = 'item.click();'): string {
  return `
    const until = (test, ms = 20000) => new Promise((res, rej) => {
      const end = Date.now() + ms;
      const step = () => (test() ? res() : Date.now() > end ? rej(new Error('timed out: ' + test + ' ' + state())) : setTimeout(step, 50));
      step();
    });
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const audio = () => document.querySelector('.mini-player audio');
    // Where the player stands, for a wait that timed out.
    const state = () => JSON.stringify(audio() && {
      title: document.querySelector('.mini-player-title')?.textContent, src: audio().getAttribute('src'),
      readyState: audio().readyState, currentTime: audio().currentTime, paused: audio().paused, error: audio().error?.code,
      activity: document.querySelector('.mini-player-activity')?.textContent,
    });
    const row = (title) => [...document.querySelectorAll('.song-row')].find((r) => r.querySelector('.cell-title')?.textContent === title);
    document.querySelector('.sidebar-entry[data-view="songs"]').click();
    const played = [];
    for (const title of ${JSON.stringify(titles)}) {
      await until(() => row(title));
      let pauses = 0;
      const count = (e) => { if (e.target === audio()) pauses++; };
      document.addEventListener('pause', count, true);
      row(title).querySelector('.track-actions-button').click();
      await until(() => document.querySelector('.track-actions-menu [role="menuitem"]'));
      const asked = performance.now();
      const item = document.querySelector('.track-actions-menu [role="menuitem"]');
      ${press}
      // Under way on this track's source: until the render the element still holds the last one.
      await until(() => document.querySelector('.mini-player-title')?.textContent === title && audio().readyState >= 2 && audio().currentTime > 0.2);
      let wentBack = false;
      let last = audio().currentTime;
      const sampler = setInterval(() => { const now = audio().currentTime; wentBack ||= now < last; last = now; }, 100);
      const t0 = audio().currentTime;
      const w0 = performance.now();
      await sleep(4000);
      const speed = (audio().currentTime - t0) / ((performance.now() - w0) / 1000);
      clearInterval(sampler);
      await sleep(Math.max(0, 6000 - (performance.now() - asked)));
      document.removeEventListener('pause', count, true);
      const src = audio().getAttribute('src');
      const activity = document.querySelector('.mini-player-activity').textContent;
      document.querySelector('.transport-button.play').click();
      await sleep(2000);
      const p0 = audio().currentTime;
      await sleep(1000);
      played.push({ title, src, activity, speed: Math.round(speed * 1000) / 1000, pauses, wentBack,
        pausedAfter: audio().paused, advanceAfterPause: audio().currentTime - p0,
        buttonAfterPause: document.querySelector('.transport-button.play').getAttribute('aria-label') });
    }
    return JSON.stringify(played);
  `;
}

/**
 * Each track as a user hears it: from the route named, with the activity text named, at
 * its speed (within 10 %), with fewer than 10 pause events in 6 s, never going back, and
 * stopped (the element paused, its position still) 2 s after "Pausar".
 */
export function expectPlayedAtItsSpeed(
  played: PlayedTrack[],
  expected: { title: string; route: 'asset' | 'stream'; activity: string }[],
): void {
  const heard = played.map((p) => ({
    title: p.title,
    route: /^http:\/\/127\.0\.0\.1:\d+\/stream\?path=/.test(p.src) ? 'stream' : 'asset',
    activity: p.activity,
    atItsSpeed: Math.abs(p.speed - 1) <= 0.1,
    fewPauses: p.pauses < 10,
    wentBack: p.wentBack,
    stopped: p.pausedAfter && p.advanceAfterPause === 0,
    button: p.buttonAfterPause,
  }));
  const steady = { atItsSpeed: true, fewPauses: true, wentBack: false, stopped: true, button: 'Reproducir' };
  expect(heard, JSON.stringify(played)).toEqual(expected.map((e) => ({ ...e, ...steady })));
}

/**
 * A stand-in fpcalc, written where the program keeps its copy under the application-data
 * folder `data`: the version at once; a file whose name begins with "slow" takes `seconds`,
 * the first of them running `first` (a shell command) before it; any other file at once.
 */
export function standInFpcalc(data: string, seconds: number, first = ''): void {
  const tools = join(data, 'com.sorvanta.desktop', 'tools');
  mkdirSync(tools, { recursive: true });
  const once = join(tools, 'first-slow');
  writeFileSync(
    join(tools, 'fpcalc'),
    `#!/bin/sh\ncase "$*" in *-version*) echo 'fpcalc version 1.5.1'; exit 0 ;; esac\n` +
      // `first` stands on lines of its own, so that one ending in "&" is still good shell.
      `case "$*" in */slow*) if mkdir '${once}' 2>/dev/null; then\n${first || ':'}\nfi; sleep ${seconds} ;; esac\n` +
      `echo '{"duration":1,"fingerprint":"AQAA"}'\n`,
    { mode: 0o755 },
  );
}
