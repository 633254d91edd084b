// Converts 40 small generated tracks through the page's conversion queue (eight
// workers) and, in the same page, sends the requests the queue sends straight to the
// router eight at a time: the batch's job, and for each track its conversion, its
// artifact and the job's count. Each round measures both; the medians and the median
// of the rounds' ratios are printed with the load average.
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { launchBrowser, startBridge } from './page_support.mjs';

const TRACKS = Number(process.env.SVT_BENCH_QUEUE_TRACKS ?? 40);
const WORKERS = 8;
// Five rounds: the first one of a run is slower for whichever side goes first, and the
// median of five sets one such round aside.
const ROUNDS = Number(process.env.SVT_BENCH_QUEUE_ROUNDS ?? 5);
const BAR = 1.15;
const build = process.env.SVT_BUILD_DIR;
const root = mkdtempSync(join(tmpdir(), 'svt_bench_queue_'));
const music = join(root, 'home', 'Music', 'Bench');
const run = promisify(execFile);

// Three seconds of tagged noise per track, made eight at a time.
async function makeTracks() {
  mkdirSync(music, { recursive: true });
  const names = Array.from({ length: TRACKS }, (_, i) => `track-${String(i + 1).padStart(2, '0')}.mp3`);
  const pending = names.slice();
  const maker = async () => {
    for (let name = pending.shift(); name; name = pending.shift()) {
      await run('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'anoisesrc=d=3:c=pink:a=0.2', '-metadata', `title=${name}`,
        '-metadata', 'artist=Banco', '-metadata', 'album=Pruebas', '-c:a', 'libmp3lame', '-b:a', '96k', join(music, name)]);
    }
  };
  await Promise.all(Array.from({ length: WORKERS }, maker));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The page's own way: select all, queue them, press convert, wait for the final text.
async function throughPage(page) {
  await page.click('.library-panel .bulk-actions .btn:nth-child(1)');
  await page.click('.library-panel .bulk-actions .btn:nth-child(3)');
  // The clicks above close an open drop-down; one that is still fading out counts as closed.
  if (!(await page.$('.queue-dropdown .dropdown-panel:not(.dropdown-leave-active)'))) {
    await page.waitForSelector('.queue-dropdown .dropdown-panel', { state: 'detached' });
    await page.click('.queue-dropdown .header-action');
  }
  try {
    await page.waitForSelector('.queue-dropdown .convert-button:not([disabled])');
  } catch (failure) {
    await page.screenshot({ path: join(tmpdir(), 'svt_queue_ui_failure.png') });
    throw failure;
  }
  return page.evaluate((n) => new Promise((resolve, reject) => {
    const line = document.querySelector('[data-activity]');
    const button = document.querySelector('.queue-dropdown .convert-button');
    const done = new RegExp(`^${n} canciones convertidas`);
    const t0 = performance.now();
    const watcher = new MutationObserver(() => {
      const text = line.textContent ?? '';
      if (done.test(text)) {
        watcher.disconnect();
        resolve(performance.now() - t0);
      } else if (/con error|cancelada/.test(text)) {
        watcher.disconnect();
        reject(new Error(text));
      }
    });
    watcher.observe(line, { childList: true, characterData: true, subtree: true });
    button.click();
  }), TRACKS);
}

// The requests the queue sends, eight at a time, straight to the router: the job made
// and set running, each track's conversion, artifact and count, and the job's end.
async function straight(page) {
  return page.evaluate(async (workers) => {
    const invoke = window.__SORVANTA__.invoke;
    const tracks = await invoke('catalog_list_tracks', {});
    const requests = tracks.map((t) => ({
      sourcePath: t.sourcePath, title: t.title, artist: t.artist, presetId: 'aac-lc-128', outputDirectory: null,
      outputStructure: 'artist-album', album: t.album ?? null, year: t.year ?? null, genres: t.genres ?? [], coverArtDataUri: null,
    }));
    const n = requests.length;
    const t0 = performance.now();
    const job = await invoke('enqueue_job', {
      request: { jobType: 'convert', totalCount: n, bytesTotal: 0, message: `Convirtiendo ${n} canciones…`, cancellable: true, pausable: true },
    });
    await invoke('update_job', { request: { id: job.id, state: 'running' } });
    let converted = 0;
    let bytesDone = 0;
    const worker = async () => {
      for (let r = requests.shift(); r; r = requests.shift()) {
        const record = await invoke('convert_audio_file', { request: r });
        await invoke('catalog_upsert_artifact', {
          artifact: { id: `${record.id}_aac-lc-128`, trackUuid: record.id, presetId: 'aac-lc-128', outputPath: record.outputPath,
            contentHash: record.sha256, sizeBytes: record.fileSizeBytes, state: 'done' },
        });
        converted += 1;
        bytesDone += record.fileSizeBytes;
        await invoke('update_job', { request: { id: job.id, currentCount: converted, bytesDone, currentItem: r.title } });
      }
    };
    await Promise.all(Array.from({ length: workers }, worker));
    await invoke('update_job', { request: { id: job.id, state: 'done', message: 'Completado' } });
    return { ms: performance.now() - t0, converted };
  }, WORKERS);
}

let bridge;
let context;
try {
  const began = Date.now();
  const stamp = (what) => console.log(`queue_ui: ${what} after ${((Date.now() - began) / 1000).toFixed(1)} s`);
  await makeTracks();
  stamp('tracks made');
  bridge = await startBridge(build, root);
  context = await launchBrowser(root);
  const page = await context.newPage();
  await page.goto(bridge.url);
  await page.evaluate((n) => window.__SORVANTA__.invoke('set_app_setting', { key: 'conversion_concurrency', value: String(n) }), WORKERS);
  await page.reload();
  const threads = await page.evaluate(() => navigator.hardwareConcurrency);

  // The import through the folder dialog, as a user makes it.
  await page.request.post(`${bridge.origin}/test/dialog-answer`, { data: JSON.stringify(music), headers: { 'Content-Type': 'application/json' } });
  await page.click('.header-action[data-action="folder"]');
  await page.waitForSelector('.import-modal .folder', { timeout: 60_000 });
  await page.click('.import-foot .btn.primary');
  await page.waitForSelector('.import-modal .close', { timeout: 120_000 });
  await page.click('.import-modal .close');
  await page.click('.sidebar-entry[data-view="songs"]');
  await page.waitForFunction((n) => document.querySelector('.library-panel .counter')?.textContent?.trim().endsWith(`/${n}`), TRACKS);
  stamp('import done');
  // Let the import's background work (covers, catalog writes) settle first.
  await page.waitForTimeout(3000);

  const ours = [];
  const base = [];
  // Each round measures both, in turn first, so that a drifting load falls on both alike.
  const bare = async () => {
    const { ms, converted } = await straight(page);
    if (converted !== TRACKS) throw new Error(`straight to the router: ${converted} of ${TRACKS} converted`);
    base.push(ms);
  };
  for (let round = 0; round < ROUNDS; round += 1) {
    if (round % 2 === 0) {
      ours.push(await throughPage(page));
      await bare();
    } else {
      await bare();
      ours.push(await throughPage(page));
    }
  }
  const ratios = ours.map((o, i) => o / base[i]);
  const ratio = median(ratios);
  console.log(`queue_ui: ${TRACKS} tracks, ${WORKERS} at once (page reports ${threads} hardware threads), ${ROUNDS} rounds`);
  console.log(`queue_ui: rounds (page / straight ms): ${ours.map((o, i) => `${o.toFixed(0)}/${base[i].toFixed(0)}`).join('  ')}`);
  console.log(`queue_ui: through the page ${median(ours).toFixed(0)} ms   straight to the router ${median(base).toFixed(0)} ms   (medians)`);
  console.log(`queue_ui: ratio ${ratio.toFixed(2)} (median of the rounds' ratios ${ratios.map((r) => r.toFixed(2)).join(' ')})  (bar ${BAR}x: ${ratio <= BAR ? 'met' : 'MISSED'})   load average ${loadAverage()}`);
  if (!(ratio <= BAR)) process.exitCode = 1;
} catch (failure) {
  console.error('queue_ui: failed:', failure);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  bridge?.child.kill('SIGTERM');
  rmSync(root, { recursive: true, force: true });
}
