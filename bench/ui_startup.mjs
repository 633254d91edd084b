// Page start-up against a bare start-up page, both served by one sorvanta-bridge, in
// Debian's chromium through playwright-core; then the sizes of the built page's scripts
// and styles. The bare page does the start-up's work with nothing of ours: it opens the
// event socket, waits the same fixed 150 ms, sends the commands the start-up waits for in
// the same groups and order, and writes the same ready message. Fails when our start-up
// to the ready message takes more than RATIO_BAR times the bare page's (medians of rounds
// that alternate the two).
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
// The page shows READY from its first screen on (an empty library's prompt); the start-up
// shows CHECKING while its tool probes run and READY again when it is done.
const CHECKING = 'Comprobando FFmpeg y presets en segundo plano...';

const root = mkdtempSync(join(tmpdir(), 'svt_uibench_'));
const home = join(root, 'home');
mkdirSync(home, { recursive: true });
const bare = join(home, 'bare.html');
writeFileSync(bare, `<!doctype html><html><head><meta charset="utf-8"><title>bare start-up</title></head><body><div data-activity></div><script>
(async () => {
  const call = (cmd, args) => fetch('/ipc/' + cmd, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) })
    .then(async (r) => { const v = await r.json(); if (!r.ok) throw new Error(cmd + ': ' + v); return v; });
  const events = new Promise((resolve, reject) => {
    const socket = new WebSocket('ws://' + location.host + '/events');
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('event socket failed'));
  });
  await new Promise((r) => setTimeout(r, 150));
  const [, tracks] = await Promise.all([call('catalog_list_source_roots'), call('catalog_list_tracks')]);
  await Promise.all([events.then(() => call('list_jobs')), call('catalog_list_playlists')]);
  document.querySelector('[data-activity]').textContent = ${JSON.stringify(CHECKING)};
  await Promise.all(['get_ffmpeg_status', 'get_converter_presets', 'get_fpcalc_status', 'load_fingerprints', 'load_cover_cache'].map((c) => call(c)));
  await call('get_ffmpeg_custom_path');
  document.querySelector('[data-activity]').textContent = tracks.length === 0 ? ${JSON.stringify(READY)} : 'catalog not empty: ' + tracks.length;
})().catch((failure) => { document.querySelector('[data-activity]').textContent = String(failure); });
</script></body></html>`);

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

// Run in every page before its own scripts: the time, on the page's clock (from the
// navigation's start), at which the activity message first reads READY after CHECKING.
function watchActivity([checking, ready]) {
  let checked = false;
  new MutationObserver(() => {
    const text = document.querySelector('[data-activity]')?.textContent;
    if (text === checking) checked = true;
    else if (checked && text === ready && window.__svtReadyAt === undefined) window.__svtReadyAt = performance.now();
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

async function timed(context, url) {
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.__svtReadyAt !== undefined, null, { timeout: 30_000 });
  const ms = await page.evaluate(() => window.__svtReadyAt);
  await page.close();
  return ms;
}

// The start-up's fixed 150 ms and its commands are in both; what is left is our page's
// scripts, styles and first screen, which the old bar of a second meant to keep in hand.
const RATIO_BAR = 1.6;
let status = 0;
try {
  const context = await browser.newContext();
  await context.addInitScript(watchActivity, [CHECKING, READY]);
  // The token is traded for the session cookie once; later loads carry the cookie.
  await (await context.newPage()).goto(`${origin}/?token=${m[2]}`);
  const ours = [];
  const baseline = [];
  for (let i = 0; i < ROUNDS; i++) {
    ours.push(await timed(context, `${origin}/`));
    baseline.push(await timed(context, `${origin}/asset/${encodeURIComponent(bare)}`));
  }
  // The first round warms the browser's caches for both; it is left out.
  const o = median(ours.slice(1));
  const b = median(baseline.slice(1));
  const ratio = o / b;
  const met = ratio <= RATIO_BAR;
  console.log(`ui start-up rounds: ours ${ours.slice(1).map((x) => x.toFixed(0)).join('/')} ms, bare ${baseline.slice(1).map((x) => x.toFixed(0)).join('/')} ms`);
  console.log(`ui start-up to the ready message (median of ${ROUNDS - 1}): ours ${o.toFixed(1)} ms   bare ${b.toFixed(1)} ms   ratio ${ratio.toFixed(2)}  (ratio bar ${RATIO_BAR}: ${met ? 'met' : 'MISSED'})`);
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
