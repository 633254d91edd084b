// Drives the real page in Debian's chromium against sorvanta-bridge and a phone double by
// cable: 50,000 converted tracks, all selected, against a phone library of 25,000 of them.
// Ours: from the click on "Probar conexión" to the plan tiles showing the plan. Baseline,
// in the same page: the same two session commands sent straight to the shell, a plan
// over the bare array and four numbers written into the page. Median of three each,
// the two taken in turns; fails when ours takes more than RATIO_BAR times the baseline.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { launchBrowser, startBridge } from './page_support.mjs';

const TRACKS = Number(process.env.SVT_BENCH_TRACKS ?? 50_000);
const ON_PHONE = Math.floor(TRACKS / 2);
const RUNS = 3;
// Ours also lays out the whole sync view again around the new plan; the bare plan
// writes four numbers.
const RATIO_BAR = 4.0;
const build = process.env.SVT_BUILD_DIR;
const root = mkdtempSync(join(tmpdir(), 'svt_bench_sync_'));
const PHONE_IP = '127.0.0.2';
const UDID = '00008110-000A1B2C3D4E5F60';

const idOf = (i) => `track_${i.toString(16).padStart(16, '0')}`;

function lines(child) {
  return createInterface({ input: child.stdout });
}

async function startPhone() {
  const library = join(root, 'phone-library.json');
  // Every other converted track is on the phone already.
  writeFileSync(library, JSON.stringify(Array.from({ length: ON_PHONE }, (_, i) => ({ id: idOf(2 * i), title: `T ${2 * i}`, artist: 'A' }))));
  mkdirSync(join(root, 'usbmuxd'));
  const child = spawn(join(build, 'bin/svt-fake-phone'), ['--ip', PHONE_IP, '--library', library, '--usbmuxd', join(root, 'usbmuxd')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ready = await new Promise((resolve, reject) => {
    lines(child).once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`svt-fake-phone exited with ${code}`)));
  });
  return { child, ...ready };
}

function fakeTools(container) {
  const xcrun = join(root, 'xcrun');
  mkdirSync(xcrun);
  mkdirSync(join(container, 'Documents'), { recursive: true });
  const state = { devices: [{ udid: UDID, name: 'iPhone de Prueba', type: 'iPhone', pairing: 'paired', container, app_installed: true }], simulators: [], rules: [] };
  writeFileSync(join(xcrun, 'state.json.part'), JSON.stringify(state));
  renameSync(join(xcrun, 'state.json.part'), join(xcrun, 'state.json'));
  writeFileSync(join(xcrun, 'xcrun'), `#!/bin/sh\nSVT_FAKE_STATE='${xcrun}' exec '${join(build, 'bin/svt-fake-xcrun')}' "$@"\n`);
  chmodSync(join(xcrun, 'xcrun'), 0o755);
  writeFileSync(join(root, 'dns-sd'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(root, 'dns-sd'), 0o755);
  return { xcrun: join(xcrun, 'xcrun'), dnsSd: join(root, 'dns-sd') };
}

// The converted list as the conversion queue keeps it in local storage. 50,000 full
// records are larger than the browser's storage quota, so the stored text is handed to
// the page by a stand-in for that one key; everything else is the real storage.
// The records name real (tiny) files, since the page drops records whose file is gone.
function convertedStore({ count, dir }) {
  const key = 'svt_converted_tracks';
  let text = null;
  const make = () => {
    const records = [];
    for (let i = 0; i < count; i += 1) {
      const hex = i.toString(16).padStart(16, '0');
      records.push({
        id: `track_${hex}`, title: `Canción ${String(i).padStart(5, '0')}`, artist: `Artista ${i % 2500}`, album: `Álbum ${i % 9000}`,
        durationSeconds: 200 + (i % 120), codec: 'aac-lc', bitrateKbps: 128, sourcePath: `/music/${hex}.mp3`,
        outputPath: `${dir}/${hex}_aac-lc-128.m4a`, fileName: `${hex}_aac-lc-128.m4a`, fileSizeBytes: 3_000_000 + (i % 997) * 1000,
        sha256: hex.repeat(4), year: 1990 + (i % 30), genre: 'Rock', genres: ['Rock'], mbRecordingId: null, mbArtistId: null,
        mbReleaseGroupId: null, country: null, label: null, artistBio: null, chromaprint: null,
      });
    }
    return JSON.stringify(records);
  };
  const getItem = Storage.prototype.getItem;
  const setItem = Storage.prototype.setItem;
  Storage.prototype.getItem = function (k) {
    if (k !== key) return getItem.call(this, k);
    text ??= make();
    return text;
  };
  Storage.prototype.setItem = function (k, v) {
    if (k !== key) return setItem.call(this, k, v);
    text = String(v);
  };
}

// From the click to the tiles: the plan card goes away with the new search and comes
// back with the plan. Its going is watched at every change of the document, since the
// page may put it back before the next frame. A plan that never shows fails the run
// after a minute, saying what the page shows.
async function timeToTiles(page, send, unchanged) {
  return page.evaluate(([s, u]) => new Promise((resolve, reject) => {
    const tile = (k) => document.querySelector(`.sync-figure[data-figure="${k}"] .sync-figure-value`)?.textContent;
    let left = false;
    let done = false;
    const watcher = new MutationObserver(() => {
      if (!document.querySelector('.sync-plan')) left = true;
    });
    watcher.observe(document, { childList: true, subtree: true });
    const t0 = performance.now();
    document.querySelector('[data-action="test-connection"]').click();
    const finish = (ok, value) => {
      done = true;
      watcher.disconnect();
      ok ? resolve(value) : reject(value);
    };
    const look = () => {
      if (done) return;
      if (!document.querySelector('.sync-plan')) left = true;
      if (left && tile('send') === s && tile('unchanged') === u) finish(true, performance.now() - t0);
      else if (performance.now() - t0 > 60_000) {
        const shown = document.querySelector('main')?.textContent?.replace(/\s+/g, ' ').slice(0, 400);
        finish(false, new Error(`no new plan of ${s} to send and ${u} unchanged after 60 s; the page shows: ${shown}`));
      } else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }), [String(send), String(unchanged)]);
}

// The same session commands straight to the shell, the plan over a bare array, four numbers shown.
async function baseline(page, count) {
  return page.evaluate(async ([n, udid]) => {
    const shell = window.__SORVANTA__;
    const t0 = performance.now();
    const records = JSON.parse(localStorage.getItem('svt_converted_tracks'));
    const parsed = performance.now();
    const session = await shell.invoke('begin_sync_session', { request: { deviceId: udid, kind: 'device', phoneIp: '127.0.0.2' } });
    const begun = performance.now();
    const snapshot = await shell.invoke('sync_session_snapshot', { sessionId: session.id });
    const native = performance.now();
    const onPhone = new Set(snapshot.trackIds);
    let send = 0;
    let unchanged = 0;
    let bytes = 0;
    for (let i = 0; i < records.length; i += 1) {
      const r = records[i];
      if (onPhone.has(r.id)) unchanged += 1;
      else {
        send += 1;
        bytes += r.fileSizeBytes;
      }
    }
    const box = document.createElement('div');
    box.style.cssText = 'position:fixed;left:-5000px;top:0';
    for (const v of [send, 0, 0, unchanged, bytes]) box.append(Object.assign(document.createElement('span'), { textContent: String(v) }));
    document.body.append(box);
    void box.offsetHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const end = performance.now();
    box.remove();
    await shell.invoke('close_sync_session', { sessionId: session.id });
    if (send + unchanged !== n) throw new Error(`bare plan counted ${send + unchanged}`);
    // The parse of the stored list is not part of a plan: the page holds the list already.
    return { total: end - t0 - (parsed - t0), native: native - parsed, begin: begun - parsed };
  }, [count, UDID]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let phone;
let bridge;
let context;
try {
  phone = await startPhone();
  const tools = fakeTools(phone.container);
  bridge = await startBridge(build, root, {
    SVT_XCRUN: tools.xcrun,
    SVT_DNS_SD: tools.dnsSd,
    USBMUXD_SOCKET_ADDRESS: phone.usbmuxd,
    SVT_SCAN_SUBNET: '127.0.0',
    SVT_BEACON_ADDR: '127.0.0.1:9',
  });
  context = await launchBrowser(root);
  // The converted files exist (the page checks them at start); a few bytes each.
  const convertedDir = join(root, 'converted');
  mkdirSync(convertedDir);
  for (let i = 0; i < TRACKS; i += 1) writeFileSync(join(convertedDir, `${i.toString(16).padStart(16, '0')}_aac-lc-128.m4a`), 'm4a');
  await context.addInitScript(convertedStore, { count: TRACKS, dir: convertedDir });
  const page = await context.newPage();
  await page.goto(bridge.url);
  // The phone's address as the user would set it, so that no finder waits on the network.
  await page.evaluate((ip) => window.__SORVANTA__.invoke('set_app_setting', { key: 'phone_ip', value: ip }), PHONE_IP);
  await page.reload();
  await page.click('.transfer-dropdown > .header-action');
  await page.waitForFunction(() => document.querySelector('.transfer-device-count')?.textContent?.trim() === '1 dispositivo', null, { timeout: 60_000 });
  await page.click('.transfer-tools [data-action="select-all"]');
  await page.waitForFunction((n) => document.querySelector('.transfer-dropdown .header-badge')?.textContent === String(n), TRACKS, { timeout: 60_000 });
  await page.keyboard.press('Escape');
  await page.click('.sidebar-entry[data-view="sync"]');
  await page.waitForSelector('[data-action="test-connection"]');

  const ours = [];
  const base = [];
  const native = [];
  const begins = [];
  for (let run = 0; run < RUNS; run += 1) {
    ours.push(await timeToTiles(page, TRACKS - ON_PHONE, ON_PHONE));
    const b = await baseline(page, TRACKS);
    base.push(b.total);
    native.push(b.native);
    begins.push(b.begin);
  }
  const title = await page.textContent('.sync-title');
  if (title !== 'Conectado por USB') throw new Error(`unexpected sync title: ${title}`);
  const o = median(ours);
  const b = median(base);
  console.log(`sync_ui: ${TRACKS} converted tracks selected, ${ON_PHONE} on the phone, by cable; runs: ours ${ours.map((x) => x.toFixed(0)).join('/')} ms, baseline ${base.map((x) => x.toFixed(0)).join('/')} ms`);
  console.log(`sync_ui: of the baseline, session begin + snapshot over the tunnel: ${median(native).toFixed(1)} ms (begin ${median(begins).toFixed(1)} ms)`);
  const met = o / b <= RATIO_BAR;
  console.log(`${'"Probar conexión" -> plan tiles'.padEnd(34)} ours ${o.toFixed(1).padStart(9)} ms   baseline ${b.toFixed(1).padStart(9)} ms   ratio ${(o / b).toFixed(2)}  (ratio bar ${RATIO_BAR}: ${met ? 'met' : 'MISSED'})`);
  if (!met) process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  bridge?.child.kill('SIGTERM');
  phone?.child.stdin.end();
  rmSync(root, { recursive: true, force: true });
}
