// Drives the real page in Debian's chromium against sorvanta-bridge with a catalog of
// 50,000 generated tracks. Every figure is printed with its baseline, measured in the
// same page on a bare array of the same records, and the ratio.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchBrowser, startBridge as startBridgeIn } from './page_support.mjs';

const TRACKS = Number(process.env.SVT_BENCH_TRACKS ?? 50_000);
const build = process.env.SVT_BUILD_DIR;
const root = mkdtempSync(join(tmpdir(), 'svt_bench_ui_'));
const startBridge = () => startBridgeIn(build, root);
const launch = () => launchBrowser(root, ['--js-flags=--expose-gc']);

// Realistic-looking catalog records, made in the page and upserted through the shell.
async function seed(page, count) {
  return page.evaluate(async (n) => {
    const first = ['Los', 'The', 'La', 'El', 'Banda', 'Orquesta', 'Trío', 'Cuarteto', 'DJ', 'MC', 'Sister', 'Brother'];
    const words = ['Rayos', 'Luna', 'Sol', 'Noche', 'Fuego', 'Mar', 'Río', 'Cielo', 'Tierra', 'Viento', 'Corazón', 'Sombra',
      'Estrella', 'Camino', 'Ciudad', 'Desierto', 'Ángel', 'Tormenta', 'Silencio', 'Eco', 'Nube', 'Lluvia', 'Amanecer',
      'Midnight', 'Echo', 'Velvet', 'Neon', 'Paper', 'Golden', 'Crystal', 'Electric', 'Wild', 'Blue', 'Red', 'Black',
      'Summer', 'Winter', 'Dream', 'Ghost', 'Heart', 'River', 'Stone', 'Glass', 'Fire', 'Storm', 'Rain', 'Road', 'Sky'];
    const genres = ['Rock', 'Pop', 'Jazz', 'Latin', 'Electronic', 'Hip Hop', 'Folk', 'Indie Rock', 'Blues', 'Soul',
      'Classical', 'Reggae', 'Synth-pop', 'Nu Metal', 'Shoegaze', 'Bossa Nova'];
    let seedValue = 7;
    const rnd = (k) => ((seedValue = (seedValue * 1103515245 + 12345) % 2147483648) % k);
    const pick = (list) => list[rnd(list.length)];
    const artists = Array.from({ length: 2500 }, (_, i) => `${pick(first)} ${pick(words)}${i % 7 === 0 ? ` ${pick(words)}` : ''} ${i}`);
    const records = [];
    for (let i = 0; i < n; i += 1) {
      const artist = artists[i % artists.length];
      const albumNo = Math.floor(i / artists.length) % 4;
      const album = `${pick(words)} ${pick(words)} ${albumNo + 1}`;
      const hex = i.toString(16).padStart(16, '0');
      records.push({
        trackUuid: `track_${hex}`, contentId: hex.repeat(4), title: `${pick(words)} ${pick(words).toLowerCase()} ${i}`,
        artist, album, year: 1960 + rnd(64), genres: [pick(genres)], durationSeconds: null, fingerprint: null,
        metadataState: 'local_ok', metadataConfidence: 1, sourcePath: `/music/${artist}/${album}/${hex}.mp3`,
        fileName: `${hex}.mp3`, extension: 'mp3', fileSizeBytes: 2_000_000 + rnd(9_000_000), sourceRootPath: null,
      });
    }
    for (let at = 0; at < records.length; at += 10_000) {
      await window.__SORVANTA__.invoke('catalog_upsert_tracks', { tracks: records.slice(at, at + 10_000) });
    }
    return records.length;
  }, count);
}

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

// The baseline's page: the records as a bare array, a plain table of the rows a screen shows.
function installBaseline(page) {
  return page.evaluate(() => {
    const collator = new Intl.Collator();
    const table = document.createElement('table');
    table.style.cssText = 'position:fixed;left:-5000px;top:0;width:1200px';
    document.body.append(table);
    const render = (rows) => {
      const body = document.createElement('tbody');
      for (const t of rows.slice(0, 40)) {
        const tr = body.insertRow();
        for (const v of [t.title, t.artist, t.album ?? '', t.genres?.[0] ?? '—', t.fileSizeBytes]) tr.insertCell().textContent = String(v);
      }
      table.replaceChildren(body);
      return table.offsetHeight;
    };
    window.__baseline = {
      async load() {
        window.__bare = await window.__SORVANTA__.invoke('catalog_list_tracks', {});
        window.__bare.sort((a, b) => collator.compare(a.title, b.title));
        render(window.__bare);
      },
      search(q) {
        const rows = window.__bare.filter((t) =>
          [t.title, t.artist, t.album ?? '', ...(t.genres ?? [])].some((f) => f.toLowerCase().includes(q)));
        render(rows);
      },
      sort() {
        render(window.__bare.slice().sort((a, b) => b.fileSizeBytes - a.fileSizeBytes));
      },
      sortText() {
        render(window.__bare.slice().sort((a, b) => collator.compare(a.artist, b.artist)));
      },
    };
  });
}

async function timeIn(page, fn, arg) {
  return page.evaluate(async ([body, a]) => {
    const f = new Function('a', `return (async () => { ${body} })();`);
    const frameWait = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    await f(a);
    await frameWait();
    return performance.now() - t0;
  }, [fn, arg]);
}

async function heapUsed(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

function line(name, ours, base, unit, bar) {
  const ratio = base > 0 ? ours / base : Infinity;
  const verdict = bar === undefined ? '' : ours < bar ? `  (bar ${bar} ${unit}: met)` : `  (bar ${bar} ${unit}: MISSED)`;
  console.log(`${name.padEnd(34)} ours ${ours.toFixed(1).padStart(9)} ${unit}   baseline ${base.toFixed(1).padStart(9)} ${unit}   ratio ${ratio.toFixed(2)}${verdict}`);
}

let bridge;
let context;
try {
  bridge = await startBridge();
  context = await launch();
  const seeding = await context.newPage();
  await seeding.goto(bridge.url);
  const t = Date.now();
  await seed(seeding, TRACKS);
  console.log(`library_ui: ${TRACKS} catalog tracks seeded in ${((Date.now() - t) / 1000).toFixed(1)} s`);
  await context.close();

  // Opening the page in a fresh profile: nothing local, the catalog fills the list.
  context = await launch();
  const page = await context.newPage();
  const opened = Date.now();
  await page.goto(bridge.url);
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.waitForFunction((n) => {
    const c = document.querySelector('.library-panel .counter');
    return !!c && c.textContent.trim().endsWith(`/${n}`) && document.querySelectorAll('.song-row').length > 0;
  }, TRACKS, { timeout: 60_000, polling: 'raf' });
  const loadMs = Date.now() - opened;
  // Where the open went, from the page's own clock: until the list was asked for, the
  // native side's answer, its arrival, and the page's work after its last byte.
  const phases = await page.evaluate(() => {
    const list = performance.getEntriesByType('resource').find((e) => e.name.includes('/catalog_list_tracks'));
    return list && [list.startTime, list.responseStart - list.startTime, list.responseEnd - list.responseStart, performance.now() - list.responseEnd];
  });
  const heapOurs = await heapUsed(page);

  await installBaseline(page);
  const heapBefore = await heapUsed(page);
  const baseLoad = await timeIn(page, 'await window.__baseline.load();');
  const heapBare = (await heapUsed(page)) - heapBefore;

  const keystroke = await timeIn(page, `
    const input = document.querySelector('.search-input');
    input.value = a; input.dispatchEvent(new Event('input', { bubbles: true }));`, 'r');
  const rows = await page.$$eval('.song-row', (r) => r.length);
  const baseKeystroke = await timeIn(page, 'window.__baseline.search(a);', 'r');
  const keystroke2 = await timeIn(page, `
    const input = document.querySelector('.search-input');
    input.value = a; input.dispatchEvent(new Event('input', { bubbles: true }));`, 'ro');
  const baseKeystroke2 = await timeIn(page, 'window.__baseline.search(a);', 'ro');
  await timeIn(page, `
    const input = document.querySelector('.search-input');
    input.value = ''; input.dispatchEvent(new Event('input', { bubbles: true }));`);

  const sortSize = await timeIn(page, `
    const size = document.querySelectorAll('.songs-table thead .sort-button')[5];
    size.click(); await new Promise((r) => requestAnimationFrame(r)); size.click();`);
  const baseSort = await timeIn(page, 'window.__baseline.sort();');
  const sortArtist = await timeIn(page, "document.querySelectorAll('.songs-table thead .sort-button')[2].click();");
  const baseSortText = await timeIn(page, 'window.__baseline.sortText();');

  console.log(`library_ui: songs view rows in the page after load: ${rows}`);
  if (phases) {
    const [asked, answered, arrived, shown] = phases.map((v) => v.toFixed(0));
    console.log(`library_ui: open page: list asked for at ${asked} ms, answer begins +${answered}, last byte +${arrived}, rows +${shown}`);
  }
  line('open page -> songs rows', loadMs, baseLoad, 'ms', 2000);
  line('search keystroke "r"', keystroke, baseKeystroke, 'ms', 150);
  line('search keystroke "ro"', keystroke2, baseKeystroke2, 'ms', 150);
  line('sort by size (two clicks)', sortSize, baseSort * 2, 'ms', 500);
  line('sort by artist', sortArtist, baseSortText, 'ms', 500);
  line('heap after load (MiB)', heapOurs / 2 ** 20, heapBare / 2 ** 20, 'MiB');
} finally {
  await context?.close().catch(() => {});
  bridge?.child.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
