// The songs view of a large library, opened as a user opens it: in Debian's chromium
// against sorvanta-bridge and in the desktop window (under Xvfb), at 50,000 and 200,000
// generated catalog tracks. Measured in the page's own clock: the rows after the
// catalog's answer, and a search keystroke made right after the rows appear. Beside
// them, with the bridge idle, a bare page of the same bridge does the same work on the
// same answer (one request, the first rows by title, one keystroke's filter) with
// nothing of ours. Every bar is a ratio of ours to the bare page's figure of the same
// run. The bare page runs in Chromium only, so the window's bars also hold its engine's
// slower reading of the long answer (its JSON parse of 200,000 tracks took about three
// times Chromium's).
// Exits non-zero when a bar is missed or a count is wrong.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchBrowser, startBridge as startBridgeIn } from './page_support.mjs';

const SIZES = (process.env.SVT_BENCH_TRACKS ?? '50000,200000').split(',').map(Number);
// Ours against the bare page's, by where ours runs. Between the answer and the rows
// ours also turns every record into the page's track and hands the list to the
// library's store, which the bare page does not: at 50,000 tracks some tens of
// milliseconds, beside a bare figure that moves by a quarter from run to run.
const ROWS_RATIO_BAR = { chromium: 1.5, window: 3.0 }; // from the catalog's answer to the rows
const KEY_RATIO_BAR = { chromium: 1.5, window: 3.0 }; // from the keystroke to the updated rows
const OPEN_RATIO_BAR = { chromium: 2.0, window: 2.0 }; // the open, each from its request
const QUERY = 'r';
const build = process.env.SVT_BUILD_DIR;
const root = mkdtempSync(join(tmpdir(), 'svt_bench_ui_'));
const home = join(root, 'home');
mkdirSync(home, { recursive: true });
const env = { HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') };
const blank = join(home, 'blank.html');
writeFileSync(blank, '<!doctype html><html><head><meta charset="utf-8"><title>bare</title></head><body></body></html>');

// Realistic-looking catalog records, made in the page and upserted through the shell:
// those from `from` up to `to` of one fixed sequence.
async function seed(page, from, to) {
  return page.evaluate(async ([lo, hi]) => {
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
    // Every artist has albums of their own, each in its folder with its year and genre, as
    // a library read from album folders has; each album gathers about twenty tracks.
    const artists = Array.from({ length: 2500 }, (_, i) => `${pick(first)} ${pick(words)}${i % 7 === 0 ? ` ${pick(words)}` : ''} ${i}`);
    const albums = new Map();
    const albumOf = (artistNo, albumNo) => {
      const key = `${artistNo}/${albumNo}`;
      if (!albums.has(key)) albums.set(key, { name: `${pick(words)} ${pick(words)} ${albumNo + 1}`, year: 1960 + rnd(64), genre: pick(genres) });
      return albums.get(key);
    };
    const records = [];
    for (let i = 0; i < hi; i += 1) {
      const artistNo = i % artists.length;
      const artist = artists[artistNo];
      const { name: album, year, genre } = albumOf(artistNo, Math.floor(i / (artists.length * 20)) % 4);
      const title = `${pick(words)} ${pick(words).toLowerCase()} ${i}`;
      const size = 2_000_000 + rnd(9_000_000);
      if (i < lo) continue;
      const hex = i.toString(16).padStart(16, '0');
      records.push({
        trackUuid: `track_${hex}`, contentId: hex.repeat(4), title, artist, album, year, genres: [genre],
        durationSeconds: null, fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1,
        sourcePath: `/music/${artist}/${album}/${hex}.mp3`, fileName: `${hex}.mp3`, extension: 'mp3',
        fileSizeBytes: size, sourceRootPath: null,
      });
    }
    for (let at = 0; at < records.length; at += 10_000) {
      await window.__SORVANTA__.invoke('catalog_upsert_tracks', { tracks: records.slice(at, at + 10_000) });
    }
    return records.length;
  }, [from, to]);
}

// Shared by both measured pages: waiting on the page's own clock, and the next frame.
const PAGE_HELPERS = `
  // The next animation frame: the one that paints what the document holds now.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  // Resolves with the time at which test() first holds, looked at after every change
  // of the document and every frame.
  const until = (test, ms) => new Promise((resolve, reject) => {
    if (test()) return resolve(performance.now());
    let done = false;
    const finish = (value, failure) => {
      if (done) return;
      done = true;
      watcher.disconnect();
      clearTimeout(timer);
      failure ? reject(failure) : resolve(value);
    };
    const check = () => { if (!done && test()) finish(performance.now()); };
    const watcher = new MutationObserver(check);
    watcher.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
    const tick = () => { check(); if (!done) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const timer = setTimeout(() => finish(0, new Error('timed out: ' + test)), ms);
  });
`;

// Our page, run from its very start (before the page's own scripts): the catalog
// request is timed where the host object sends it, the songs entry is clicked as soon
// as the side bar shows, the rows are awaited, then one keystroke at once; every time
// from the page's clock. The result is left in window.__svtBench (a promise of JSON).
function oursScript(count, query) {
  return `(() => {
    ${PAGE_HELPERS}
    const out = {};
    out.parseMs = 0;
    const realParse = JSON.parse;
    JSON.parse = function (text, reviver) {
      const t0 = performance.now();
      try { return realParse(text, reviver); } finally { out.parseMs += performance.now() - t0; }
    };
    // The last byte of a large answer, where the host reads it: in steps straight from the
    // body (the bridge) or from the inflated body (the window gzips large answers), or
    // whole where the engine cannot read in steps.
    const realText = Response.prototype.text;
    Response.prototype.text = function () {
      return realText.call(this).then((t) => {
        if (t.length >= 1024 * 1024 && out.asked !== undefined && out.lastByte === undefined) out.lastByte = performance.now();
        return t;
      });
    };
    for (const Reader of [globalThis.ReadableStreamBYOBReader, globalThis.ReadableStreamDefaultReader]) {
      if (typeof Reader !== 'function') continue;
      const realRead = Reader.prototype.read;
      Reader.prototype.read = function (...args) {
        return realRead.apply(this, args).then((r) => {
          if (r.done && out.asked !== undefined && out.lastByte === undefined) out.lastByte = performance.now();
          return r;
        });
      };
    }
    const realFetch = window.fetch;
    window.fetch = function (input, init) {
      const answer = realFetch.call(this, input, init);
      if (String(input && input.url ? input.url : input).includes('catalog_list_tracks')) {
        out.asked = performance.now();
        answer.then(() => { out.begun = performance.now(); }, () => {});
      }
      return answer;
    };
    window.__svtBench = (async () => {
      const songs = () => document.querySelector('.sidebar-entry[data-view="songs"]');
      await until(() => songs(), 60000);
      songs().click();
      out.clicked = performance.now();
      const rowCount = () => document.querySelector('.songs-table')?.getAttribute('aria-rowcount');
      const counted = () => document.querySelector('.library-panel .counter')?.textContent.trim().endsWith('/${count}');
      out.listIn = await until(counted, 120000);
      await until(() => counted() && document.querySelectorAll('.song-row').length > 0, 120000);
      await frame();
      out.rows = performance.now();
      out.listed = Number(rowCount()) - 1;
      const input = document.querySelector('.search-input');
      const k0 = performance.now();
      input.value = ${JSON.stringify(query)};
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await until(() => rowCount() !== String(out.listed + 1), 10000);
      out.keyWork = performance.now() - k0;
      await frame();
      out.keystroke = performance.now() - k0;
      out.matches = Number(rowCount()) - 1;
      out.firstRow = document.querySelector('.song-row .cell-title')?.textContent ?? '';
      const list = performance.getEntriesByType('resource').find((e) => e.name.includes('catalog_list_tracks'));
      // Whichever comes later: the network's last byte, or the last one the page read.
      out.answered = Math.max(list ? list.responseEnd : out.begun, out.lastByte ?? 0);
      return JSON.stringify(out);
    })();
  })();`;
}

// The bare page: the same request, the first rows by title picked in one pass and put
// in a plain table, then the keystroke's filter over the same fields and its first rows.
function bareScript(query) {
  return `${PAGE_HELPERS}
    const collator = new Intl.Collator();
    const table = document.createElement('table');
    document.body.append(table);
    const firstByTitle = (list, n) => {
      const best = [];
      for (const t of list) {
        if (best.length === n && collator.compare(t.title, best[n - 1].title) >= 0) continue;
        let at = best.length;
        while (at > 0 && collator.compare(best[at - 1].title, t.title) > 0) at -= 1;
        best.splice(at, 0, t);
        if (best.length > n) best.pop();
      }
      return best;
    };
    const render = (rows) => {
      const body = document.createElement('tbody');
      for (const t of rows) {
        const tr = body.insertRow();
        for (const v of [t.title, t.artist, t.album ?? '', t.genres?.[0] ?? '—', t.fileSizeBytes]) tr.insertCell().textContent = String(v);
      }
      table.replaceChildren(body);
    };
    const out = {};
    out.asked = performance.now();
    const answer = await fetch('/ipc/catalog_list_tracks', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    const list = await answer.json();
    out.answered = performance.getEntriesByType('resource').find((e) => e.name.includes('catalog_list_tracks')).responseEnd;
    out.listed = list.length;
    render(firstByTitle(list, 40));
    await frame();
    out.rows = performance.now();
    const k0 = performance.now();
    const q = ${JSON.stringify(query)};
    const found = list.filter((t) => [t.title, t.artist, t.album ?? '', ...(t.genres ?? [])].some((f) => f.toLowerCase().includes(q)));
    render(firstByTitle(found, 40));
    await frame();
    out.keystroke = performance.now() - k0;
    out.matches = found.length;
    out.firstRow = firstByTitle(found, 1)[0]?.title ?? '';
    return JSON.stringify(out);
  `;
}

const runIn = (page, body) => page.evaluate((b) => new Function(`return (async () => { ${b} })();`)(), body).then(JSON.parse);

// The desktop window under Xvfb on the same data, its probe running `body`.
function inWindow(early, name) {
  const dir = join(root, `window-${name}`);
  mkdirSync(dir, { recursive: true });
  const script = join(dir, 'probe.js');
  writeFileSync(script, 'return await window.__svtBench;');
  const earlyScript = join(dir, 'early.js');
  writeFileSync(earlyScript, early);
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1920x1080x24', join(build, 'bin/sorvanta')], {
    env: { ...process.env, ...env, SVT_LOOPBACK_ONLY: '1', GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
      SVT_WINDOW_PROBE: join(dir, 'out'), SVT_WINDOW_PROBE_SCRIPT: script, SVT_WINDOW_PROBE_EARLY_SCRIPT: earlyScript },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => child.kill('SIGTERM'), 180_000);
    child.once('exit', (status) => {
      clearTimeout(timer);
      const file = join(dir, 'out', 'probe.json');
      const probe = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
      if (typeof probe.script !== 'string') return reject(new Error(`window run ended with ${status}: ${probe.probeError ?? stderr.slice(-2000)}`));
      try {
        resolve(JSON.parse(probe.script));
      } catch {
        reject(new Error(`window probe answered ${probe.script}`));
      }
    });
  });
}

let failed = false;
function line(name, ours, base, ratioBar) {
  const ratio = base > 0 ? ours / base : Infinity;
  const met = ratio <= ratioBar;
  failed ||= !met;
  console.log(`${name.padEnd(44)} ours ${ours.toFixed(0).padStart(6)} ms   bare ${base.toFixed(0).padStart(6)} ms   ratio ${ratio.toFixed(2)}  (ratio bar ${ratioBar}: ${met ? 'met' : 'MISSED'})`);
}
function check(what, ok, detail) {
  if (!ok) {
    failed = true;
    console.log(`library_ui: WRONG ${what}: ${detail}`);
  }
}

let bridge;
let context;
try {
  let seeded = 0;
  for (const size of SIZES) {
    bridge = await startBridgeIn(build, root, env);
    context = await launchBrowser(root);
    const seeding = await context.newPage();
    await seeding.goto(bridge.url);
    const t = Date.now();
    seeded += await seed(seeding, seeded, size);
    console.log(`library_ui: ${seeded} catalog tracks (${((Date.now() - t) / 1000).toFixed(1)} s to seed)`);

    await context.close();
    // A fresh bridge on the seeded data, so that nothing the seeding page asked is still
    // running. The bare page first, while nothing else asks the bridge anything: once to
    // warm the catalog's files, then measured three times; and three times more after the
    // window, so that its figures, each the median of the six (one run alone swung by a
    // third), span the time ours ran in as the machine's load drifts. Its session comes
    // from the token alone.
    bridge.child.kill('SIGTERM');
    await new Promise((r) => (bridge.child.exitCode !== null ? r() : bridge.child.once('exit', r)));
    const bareRuns = [];
    const measureBare = async () => {
      bridge = await startBridgeIn(build, root, env);
      context = await launchBrowser(root);
      await context.request.get(bridge.url);
      const barePage = await context.newPage();
      await barePage.goto(`${bridge.origin}/asset/${encodeURIComponent(blank)}`);
      await runIn(barePage, bareScript(QUERY));
      for (let run = 0; run < 3; run += 1) {
        await barePage.reload();
        bareRuns.push(await runIn(barePage, bareScript(QUERY)));
      }
      await context.close();
      context = undefined;
    };
    await measureBare();

    // Our page, three times, each in a fresh profile: nothing local, the catalog fills
    // the list. Each of its figures is the median of the three (a keystroke alone swung
    // from 50 to 160 ms at 50,000 tracks, the window's rows from 0.5 to 1.2 s).
    const oursRuns = [];
    for (let run = 0; run < 3; run += 1) {
      context = await launchBrowser(root);
      const page = await context.newPage();
      await page.addInitScript(oursScript(size, QUERY));
      await page.goto(bridge.url);
      oursRuns.push(JSON.parse(await page.evaluate(() => window.__svtBench)));
      await context.close();
      context = undefined;
    }
    // The window takes the data folder once the bridge has let it go.
    bridge.child.kill('SIGTERM');
    await new Promise((r) => (bridge.child.exitCode !== null ? r() : bridge.child.once('exit', r)));
    bridge = undefined;
    // The window three times as well, each with the page's storage of its own (the list
    // it keeps locally would otherwise be there from the run before).
    const winRuns = [];
    for (let run = 0; run < 3; run += 1) {
      for (const kept of ['webview', 'webview-cache']) rmSync(join(env.XDG_DATA_HOME, 'com.sorvanta.desktop', kept), { recursive: true, force: true });
      winRuns.push(await inWindow(oursScript(size, QUERY), `${size}-${run}`));
    }
    await measureBare();
    bridge.child.kill('SIGTERM');
    await new Promise((r) => (bridge.child.exitCode !== null ? r() : bridge.child.once('exit', r)));
    bridge = undefined;
    const middle = (f) => {
      const xs = bareRuns.map(f).sort((a, b) => a - b);
      return (xs[2] + xs[3]) / 2;
    };
    const bare = {
      ...bareRuns[0],
      afterAnswer: middle((b) => b.rows - b.answered),
      open: middle((b) => b.rows - b.asked),
      keystroke: middle((b) => b.keystroke),
    };
    const median = (runs, f) => runs.map(f).sort((a, b) => a - b)[(runs.length - 1) >> 1];
    const medians = (where, runs) => {
      for (const m of runs.slice(1)) {
        check(`${where} runs at ${size}`, m.listed === runs[0].listed && m.matches === runs[0].matches && m.firstRow === runs[0].firstRow,
          `${m.listed}/${m.matches} "${m.firstRow}" against ${runs[0].listed}/${runs[0].matches} "${runs[0].firstRow}"`);
      }
      return {
        ...runs[0],
        afterAnswer: median(runs, (m) => m.rows - m.answered),
        open: median(runs, (m) => m.rows - m.asked),
        keystroke: median(runs, (m) => m.keystroke),
      };
    };
    const ours = medians('chromium', oursRuns);
    const win = medians('window', winRuns);
    for (const b of bareRuns.slice(1)) {
      check(`bare page's runs at ${size}`, b.listed === bare.listed && b.matches === bare.matches, `${b.listed}/${b.matches} against ${bare.listed}/${bare.matches}`);
    }

    for (const [where, m] of [['chromium', ours], ['window', win]]) {
      check(`${where} rows at ${size}`, m.listed === size && bare.listed === size, `${m.listed} listed, bare ${bare.listed}`);
      check(`${where} matches at ${size}`, m.matches === bare.matches && m.firstRow === bare.firstRow,
        `${m.matches} "${m.firstRow}" against ${bare.matches} "${bare.firstRow}"`);
      check(`${where} catalog timing at ${size}`, m.asked !== undefined && m.answered !== undefined, 'the page sent no catalog request');
      console.log(`library_ui: ${where} ${size}: songs clicked at ${m.clicked.toFixed(0)} ms, list asked at ${m.asked?.toFixed(0)} ms, answer begun at ${m.begun?.toFixed(0)} ms, last byte at ${m.answered?.toFixed(0)} ms, rows at ${m.rows.toFixed(0)} ms, ${m.matches} matches for "${QUERY}"${m.keyWork === undefined ? '' : `; its list in the page at ${m.listIn.toFixed(0)} ms after ${m.parseMs.toFixed(0)} ms of parsing; the keystroke's rows in the document after ${m.keyWork.toFixed(0)} ms`}`);
      line(`${where} ${size}: catalog answer -> rows`, m.afterAnswer, bare.afterAnswer, ROWS_RATIO_BAR[where]);
      line(`${where} ${size}: list asked -> rows`, m.open, bare.open, OPEN_RATIO_BAR[where]);
      line(`${where} ${size}: keystroke "${QUERY}" right after the rows`, m.keystroke, bare.keystroke, KEY_RATIO_BAR[where]);
    }
  }
} catch (failure) {
  console.error('library_ui: failed:', failure);
  failed = true;
} finally {
  await context?.close().catch(() => {});
  bridge?.child.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
