// The page in a real browser against the real bridge: loading, commands, events, the shell's
// functions, the origin rules and the asset protocol's scope.
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { freshDir, launchBrowser, startBridge, type Bridge } from './support';

let root: string;
let home: string;
let outside: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  root = freshDir('e2e');
  home = join(root, 'home');
  outside = join(root, 'outside');
  mkdirSync(join(home, 'Music', 'Álbum'), { recursive: true });
  mkdirSync(outside);
  writeFileSync(join(home, 'Music', 'Álbum', 'pista 1.mp3'), '0123456789abcdef');
  writeFileSync(join(outside, 'secret.txt'), 'secret');
  symlinkSync(join(outside, 'secret.txt'), join(home, 'Music', 'link.mp3'));
  bridge = await startBridge({ HOME: home, XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') });
  browser = await launchBrowser();
  context = browser.context;
  page = await context.newPage();
  await page.goto(bridge.url);
});

afterAll(async () => {
  await browser?.close();
  const code = await bridge?.stop();
  expect(code).toBe(0);
  rmSync(root, { recursive: true, force: true });
});

describe('the page', () => {
  it('loads with the host object, the token traded for a cookie', async () => {
    expect(page.url()).toBe(`${bridge.origin}/`);
    expect(await page.evaluate(() => typeof window.__SORVANTA__)).toBe('object');
    await expect.poll(() => page.textContent('.toolbar-title')).toBe('Inicio');
    const cookies = await context.cookies(bridge.origin);
    const session = cookies.find((c) => c.name === 'svt_session');
    expect(session?.httpOnly).toBe(true);
    expect(session?.sameSite).toBe('Strict');
    expect(await page.evaluate(() => document.cookie)).toBe('');
  });

  it('makes command round trips with values and error texts', async () => {
    const info = await page.evaluate(() => window.__SORVANTA__!.invoke('get_build_info', {}));
    expect(info).toMatchObject({ version: '0.1.2' });
    expect(Object.keys(info as object)).toEqual(['version', 'buildHash', 'timestamp', 'gitDirty']);
    const failures = await page.evaluate(async () => {
      const h = window.__SORVANTA__!;
      const texts: unknown[] = [];
      for (const [cmd, args] of [
        ['get_build_inf', {}],
        ['list_jobs ', {}],
        ['open_directory', {}],
      ] as const) {
        try {
          await h.invoke(cmd, args);
          texts.push('no failure');
        } catch (e) {
          texts.push(e);
        }
      }
      return texts;
    });
    expect(failures).toEqual([
      'Command get_build_inf not found',
      'Command list_jobs  not found',
      'invalid args `path` for command `open_directory`: command open_directory missing required key path',
    ]);
  });

  it('takes a large answer whole: the same value as the text the bridge sends', async () => {
    // Over a mebibyte, with multi-byte characters at every offset.
    const bio = 'Ñandú — 𝄞 «canción» '.repeat(30_000);
    const seen = await page.evaluate(async (artistBio) => {
      const h = window.__SORVANTA__!;
      const record = (i: number) => ({
        trackUuid: `track_big_${i}`, contentId: null, title: `Título ${i}`, artist: 'Añejo', genres: [],
        durationSeconds: null, fingerprint: null, metadataState: 'local_ok', metadataConfidence: 1,
        sourcePath: `/música/${i}.mp3`, fileName: `${i}.mp3`, extension: 'mp3', fileSizeBytes: i,
        sourceRootPath: null, artistBio,
      });
      await h.invoke('catalog_upsert_tracks', { tracks: [record(1), record(2)] });
      const value = await h.invoke('catalog_list_tracks', {});
      const res = await fetch('/ipc/catalog_list_tracks', { method: 'POST', body: '{}' });
      const text = await res.text();
      return { length: Number(res.headers.get('Content-Length')), same: JSON.stringify(value) === JSON.stringify(JSON.parse(text)), value };
    }, bio);
    expect(seen.length).toBeGreaterThan(1024 * 1024);
    expect(seen.same).toBe(true);
    expect((seen.value as { artistBio: string }[]).map((t) => t.artistBio === bio)).toEqual([true, true]);
  });

  it('reads a large answer in steps: the same value or text as the body parsed whole', async () => {
    // Crafted answers of a few mebibytes, in place of a command's own: items whose texts
    // hold the break between items, quotes, backslashes and characters of every width
    // (so that pieces and steps end inside them), items holding objects, values that are
    // not arrays, a body that is not JSON, and an error.
    const tricky = ['},{"trackUuid":"x"}', 'ends},{', '},{', '\\', '\\"},{"', 'Ñandú — 𝄞 «canción»', '"}]', ''];
    const flat = Array.from({ length: 40_000 }, (_, i) => ({
      trackUuid: `track_${i}`, title: tricky[i % tricky.length].repeat(1 + (i % 3)), n: i, genres: ['a', '},{"b'],
    }));
    const nested = Array.from({ length: 30_000 }, (_, i) => ({ id: i, parts: [{ x: i }, { y: 'é'.repeat(i % 5) }] }));
    const bodies: Record<string, { status: number; body: string }> = {
      flat: { status: 200, body: JSON.stringify(flat) },
      nested: { status: 200, body: JSON.stringify(nested) },
      object: { status: 200, body: JSON.stringify({ items: flat.slice(0, 20_000) }) },
      spaced: { status: 200, body: ' ' + JSON.stringify(flat.slice(0, 20_000)) },
      text: { status: 200, body: 'not json ' + 'ü'.repeat(1_200_000) },
      error: { status: 400, body: JSON.stringify('Fallo: ' + 'ñ'.repeat(1_200_000)) },
    };
    await page.route(/\/ipc\/crafted_/, (route) => {
      const { status, body } = bodies[route.request().url().split('crafted_')[1]];
      return route.fulfill({ status, body, contentType: 'application/json' });
    });
    try {
      for (const [name, { status, body }] of Object.entries(bodies)) {
        expect(Buffer.byteLength(body)).toBeGreaterThan(1024 * 1024);
        const seen = await page.evaluate(async (cmd) => {
          try {
            return { value: JSON.stringify(await window.__SORVANTA__!.invoke(cmd, {})) };
          } catch (failure) {
            return { error: failure };
          }
        }, `crafted_${name}`);
        let expected: unknown;
        try {
          expected = JSON.parse(body);
        } catch {
          expected = body;
        }
        if (status === 200) expect(seen, name).toEqual({ value: JSON.stringify(expected) });
        else expect(seen, name).toEqual({ error: expected });
      }
    } finally {
      await page.unroute(/\/ipc\/crafted_/);
    }
  });

  it('receives events sent after it subscribed (the drop event), and not after unlisten', async () => {
    const paths = ['/media/disco/Álbum', join(home, 'Music')];
    const subscribed = page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const w = window as unknown as { dropped: string[][] };
          w.dropped = [];
          window.__SORVANTA__!.onDrop((p) => w.dropped.push(p)).then(resolve);
        }),
    );
    const id = await subscribed;
    const res = await page.request.post(`${bridge.origin}/test/drop`, { data: { paths } });
    expect(res.status()).toBe(200);
    await expect.poll(() => page.evaluate(() => (window as unknown as { dropped: string[][] }).dropped)).toEqual([paths]);

    await page.evaluate((i) => window.__SORVANTA__!.unlisten(i), id);
    await page.request.post(`${bridge.origin}/test/drop`, { data: { paths: ['/x'] } });
    // A second subscription sees the next drop, the ended one does not.
    await page.evaluate(() =>
      window.__SORVANTA__!.onDrop((p) => ((window as unknown as { later: string[] }).later = p)),
    );
    await page.request.post(`${bridge.origin}/test/drop`, { data: { paths: ['/y'] } });
    await expect.poll(() => page.evaluate(() => (window as unknown as { later?: string[] }).later)).toEqual(['/y']);
    expect(await page.evaluate(() => (window as unknown as { dropped: string[][] }).dropped)).toEqual([paths]);
  });

  it('answers dialogs as a test injects them, and keeps credentials out of the page storage', async () => {
    const chosen = page.evaluate(() =>
      window.__SORVANTA__!.dialog.open({
        multiple: true,
        filters: [{ name: 'Audio', extensions: ['mp3', 'm4a', 'aac', 'flac', 'wav', 'aiff', 'ogg'] }],
      }),
    );
    await expect
      .poll(async () => (await (await page.request.get(`${bridge.origin}/test/dialogs`)).json()).length)
      .toBe(1);
    await page.request.post(`${bridge.origin}/test/dialog-answer`, { data: ['/m/a.mp3', '/m/b.flac'] });
    expect(await chosen).toEqual(['/m/a.mp3', '/m/b.flac']);

    await page.request.post(`${bridge.origin}/test/dialog-answer`, { data: 'null' });
    expect(await page.evaluate(() => window.__SORVANTA__!.dialog.open({ directory: true }))).toBeNull();
    const asked = await (await page.request.get(`${bridge.origin}/test/dialogs`)).json();
    expect(asked[0]).toMatchObject({ kind: 'open', multiple: true, filters: [{ name: 'Audio' }] });
    expect(asked[1]).toMatchObject({ kind: 'open', directory: true, multiple: false });

    const creds = await page.evaluate(async () => {
      const c = window.__SORVANTA__!.credentials;
      const before = await c.get('svt_lastfm_api_key');
      await c.set('svt_lastfm_api_key', 'clave-secreta-1');
      const during = await c.get('svt_lastfm_api_key');
      await c.delete('svt_lastfm_api_key');
      const after = await c.get('svt_lastfm_api_key');
      await c.set('svt_discogs_consumer_key', 'clave-secreta-2');
      return { before, during, after, storage: JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }) };
    });
    expect(creds).toMatchObject({ before: null, during: 'clave-secreta-1', after: null });
    expect(creds.storage).not.toContain('clave-secreta');
    expect(bridge.stderr()).not.toContain('clave-secreta');
  });
});

describe('the origin rules', () => {
  it('answers a command from another origin with the ACL text', async () => {
    const other = await context.newPage();
    await other.goto(`http://localhost:${bridge.port}/elsewhere`);
    const answers = await other.evaluate(async (origin) => {
      const out: unknown[] = [];
      for (const route of ['ipc/get_build_info', 'shell/credentials_get']) {
        const res = await fetch(`${origin}/${route}`, { method: 'POST', body: '{"entry":"svt_mb_token"}' });
        out.push({ status: res.status, body: await res.json() });
      }
      // Nor may it listen to the events.
      out.push(
        await new Promise((resolve) => {
          const ws = new WebSocket(`${origin.replace('http', 'ws')}/events`);
          ws.onopen = () => resolve('open');
          ws.onerror = () => resolve('refused');
        }),
      );
      return out;
    }, bridge.origin);
    expect(answers).toEqual([
      { status: 400, body: 'Command get_build_info not allowed by ACL' },
      { status: 400, body: 'Command credentials_get not allowed by ACL' },
      'refused',
    ]);
    await other.close();
  });

  it('refuses callers without the token, with a foreign Host, or a wrong token', async () => {
    const plain = await fetch(`${bridge.origin}/ipc/get_build_info`, { method: 'POST', body: '{}' });
    expect(plain.status).toBe(403);
    const wrong = await fetch(`${bridge.origin}/?token=${'0'.repeat(64)}`, { redirect: 'manual' });
    expect(wrong.status).toBe(403);
    const status = await new Promise<number>((resolve, reject) => {
      const req = httpRequest(
        { host: '127.0.0.1', port: bridge.port, path: '/', headers: { Host: `rebound.example:${bridge.port}` } },
        (res) => resolve(res.statusCode ?? 0),
      );
      req.on('error', reject);
      req.end();
    });
    expect(status).toBe(403);
  });
});

describe('the asset protocol', () => {
  it('answers 206 to a Range request inside the scope', async () => {
    const file = join(home, 'Music', 'Álbum', 'pista 1.mp3');
    const got = await page.evaluate(async (p) => {
      const res = await fetch(window.__SORVANTA__!.convertFileSrc(p), { headers: { Range: 'bytes=2-5' } });
      return { status: res.status, range: res.headers.get('Content-Range'), body: await res.text() };
    }, file);
    expect(got).toEqual({ status: 206, range: 'bytes 2-5/16', body: '2345' });
    const whole = await page.evaluate(async (p) => (await fetch(window.__SORVANTA__!.convertFileSrc(p))).status, file);
    expect(whole).toBe(200);
  });

  it('refuses paths outside the scope, also through .. and a link', async () => {
    const statuses = await page.evaluate(
      async (paths) => {
        const out: number[] = [];
        for (const p of paths) out.push((await fetch(window.__SORVANTA__!.convertFileSrc(p))).status);
        return out;
      },
      [join(outside, 'secret.txt'), `${home}/../outside/secret.txt`, join(home, 'Music', 'link.mp3'), '/etc/hostname'],
    );
    expect(statuses).toEqual([403, 403, 403, 403]);
  });
});
