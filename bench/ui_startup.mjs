// Page start-up against a blank page, both served by one sorvanta-bridge, in Debian's
// chromium through playwright-core; then the sizes of the built page's scripts and styles.
// Fails when the start-up to the ready message takes over a second (median).
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = fileURLToPath(new URL('.', import.meta.url));
const { chromium } = createRequire(join(here, '../tests/e2e/package.json'))('playwright-core');
const build = resolve(process.argv[2] ?? 'build/release');
const ROUNDS = 12;
const READY = 'Importa canciones, convierte y envia al dispositivo.';

const root = mkdtempSync(join(tmpdir(), 'svt_uibench_'));
const home = join(root, 'home');
mkdirSync(home, { recursive: true });
const blank = join(home, 'blank.html');
writeFileSync(blank, '<!doctype html><html><head><meta charset="utf-8"><title>blank</title></head><body></body></html>');

const child = spawn(join(build, 'bin/sorvanta-bridge'), [], {
  env: { ...process.env, SVT_LOOPBACK_ONLY: '1', HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const first = await new Promise((res, rej) => {
  createInterface({ input: child.stdout }).once('line', res);
  child.once('exit', (code) => rej(new Error(`bridge exited with ${code}`)));
});
const m = /^Sorvanta bridge listening at (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)$/.exec(first);
if (!m) throw new Error(`unexpected first line: ${first}`);
const origin = m[1];

const browser = await chromium.launch({
  executablePath: process.env.SVT_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*, EXCLUDE [::1]'],
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(context, url, done) {
  const page = await context.newPage();
  const t0 = performance.now();
  await page.goto(url);
  await done(page);
  const ms = performance.now() - t0;
  await page.close();
  return ms;
}

const BAR_MS = 1000;
let status = 0;
try {
  const context = await browser.newContext();
  // The token is traded for the session cookie once; later loads carry the cookie.
  await (await context.newPage()).goto(`${origin}/?token=${m[2]}`);
  const ours = [];
  const baseline = [];
  for (let i = 0; i < ROUNDS; i++) {
    ours.push(
      await timed(context, `${origin}/`, (page) =>
        page.waitForFunction((text) => document.querySelector('[data-activity]')?.textContent === text, READY, { timeout: 30_000 }),
      ),
    );
    baseline.push(await timed(context, `${origin}/asset/${encodeURIComponent(blank)}`, (page) => page.waitForLoadState('load')));
  }
  // The first round warms the browser's caches for both; it is left out.
  const o = median(ours.slice(1));
  const b = median(baseline.slice(1));
  console.log(`ui start-up to the ready message (median of ${ROUNDS - 1}): ${o.toFixed(1)} ms`);
  console.log(`ui blank page from the same bridge (median of ${ROUNDS - 1}): ${b.toFixed(1)} ms`);
  console.log(`ui start-up / blank page: ${(o / b).toFixed(2)}x (includes the start-up's fixed 150 ms delay)`);
  // What a user waits for: the window ready within a second.
  const met = o <= BAR_MS;
  console.log(`ui start-up bar ${BAR_MS} ms: ${met ? 'met' : 'MISSED'}`);
  if (!met) status = 1;
} catch (failure) {
  console.error('ui: start-up benchmark failed:', failure);
  status = 1;
} finally {
  await browser.close();
  child.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}

// Sizes of what the program embeds: every script and style of the build, raw and gzip.
const assets = join(here, '../web/ui/dist/assets');
let files = [];
try {
  files = readdirSync(assets);
} catch {
  console.error('ui: web/ui/dist is missing; build the interface first');
  process.exit(1);
}
for (const ext of ['.js', '.css']) {
  const chosen = files.filter((f) => f.endsWith(ext));
  let raw = 0;
  let gz = 0;
  let entryRaw = 0;
  let entryGz = 0;
  for (const f of chosen) {
    const bytes = readFileSync(join(assets, f));
    const z = gzipSync(bytes, { level: 9 }).length;
    raw += bytes.length;
    gz += z;
    if (f.startsWith('index-')) {
      entryRaw += bytes.length;
      entryGz += z;
    }
  }
  const kb = (n) => (n / 1024).toFixed(1);
  const kind = ext === '.js' ? 'scripts' : 'styles';
  console.log(`ui ${kind}: ${chosen.length} files, ${kb(raw)} KiB, ${kb(gz)} KiB gzip; loaded first (index): ${kb(entryRaw)} KiB, ${kb(entryGz)} KiB gzip`);
}
process.exit(status);
