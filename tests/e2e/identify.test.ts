// Identification and the artist page as a user walks them, in Chromium against the real
// bridge (real fpcalc, real SQLite cache), with every web service a loopback stand-in:
// a result applied at once with its cover, one waiting for an album choice, the native
// cache answering a second run without a request, an AcoustID failure in the settings,
// single runs and batches that end whatever the services do (and a cancelled one);
// the artist page with its biography (a hostile one among them), top tracks, similar
// artists, the complete discography with its filters and the statistics; the
// TheAudioDB update from the page and from the top bar; and, after an import and the
// bridge's close of the connections left idle, a connection used before the import that
// answers or is closed when used again, and a batch that ends.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { connect, createServer, type Socket } from 'node:net';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startFakeWebServices, type FakeWebServices, type RecordedServiceRequest } from '../support/fake_web_services';
import { buildDir, freshDir, launchBrowser, startBridge, type Bridge } from './support';

let root: string;
let home: string;
let services: FakeWebServices;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let openedLog: string;
const artefacts = process.env.SVT_ARTIFACT_DIR ?? join(buildDir, 'test-artifacts');
const ARTIST = 'Los Rayos';
// How long a step may take on a busy machine before it counts as never happening.
const WAIT = { timeout: 15_000 } as const;
// How long the bridge keeps a connection that waits for its next request (30 s unless
// told): short, so that a test can see it closed.
const IDLE_MS = 4_000;

// A few seconds of tagged noise. The seed fixes the audio, so two files of one seed share
// a fingerprint whatever their tags say.
function makeTrack(path: string, seed: number, tags: Record<string, string>): void {
  const metadata = Object.entries(tags).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]);
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', `anoisesrc=d=4:c=pink:a=0.3:seed=${seed}`,
    ...metadata, '-c:a', 'libmp3lame', '-b:a', '64k', path,
  ]);
}

async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return page.evaluate(([c, a]) => window.__SORVANTA__!.invoke(c, a), [cmd, args] as const) as Promise<T>;
}

async function setCredential(entry: string, value: string): Promise<void> {
  await page.evaluate(([e, v]) => window.__SORVANTA__!.credentials.set(e, v), [entry, value] as const);
}

async function answerNextDialog(answer: unknown): Promise<void> {
  const res = await page.request.post(`${bridge.origin}/test/dialog-answer`, {
    data: JSON.stringify(answer),
    headers: { 'Content-Type': 'application/json' },
  });
  expect(res.status()).toBe(200);
}

async function importFolder(folder: string): Promise<void> {
  await answerNextDialog(folder);
  await page.click('.header-action[data-action="folder"]');
  await page.waitForSelector('.import-modal .folder');
  await page.click('.import-foot .btn.primary');
  await page.waitForSelector('.import-modal .close');
  await page.click('.import-modal .close');
}

async function show(view: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
}

async function openAlbum(name: string): Promise<void> {
  await show('albums');
  await page.locator('.split-list .list-item', { hasText: name }).first().click();
  await page.waitForSelector('.track-file-list .track-row');
}

const row = (title: string) => page.locator('.track-file-list .track-row', { has: page.locator('.title', { hasText: title }) });

// Clicks a row's identify button and waits until that identification has ended (a
// result that changes the album takes the row out of this album's list).
async function identify(title: string): Promise<void> {
  await row(title).locator('.identify-button').click();
  await expect.poll(() => row(title).locator('.identify-button.spinning').count(), { timeout: 30_000 }).toBe(0);
}

const headerButton = (action: string) => page.locator(`.header-action[data-action="${action}"]`);

type IdentifyJob = { id: string; jobType: string; state: string; message: string; totalCount: number; updatedAt: number };
const madeAt = (id: string) => Number(id.split('_').at(-2));
const sequence = (id: string) => Number(id.split('_').at(-1));
// The newest identification of that many tracks.
const newestIdentifyJobOf = async (count: number) =>
  (await invoke<IdentifyJob[]>('list_jobs'))
    .filter((j) => j.jobType === 'identify' && j.totalCount === count)
    // updatedAt counts seconds: within one, the later made (its id's time and sequence) is newer.
    .sort((a, b) => b.updatedAt - a.updatedAt || madeAt(b.id) - madeAt(a.id) || sequence(b.id) - sequence(a.id))[0];

// Selects exactly the tracks of these titles in the songs view.
async function selectSongs(titles: string[]): Promise<void> {
  await show('songs');
  await page.waitForSelector('.song-row');
  for (const songRow of await page.locator('.song-row').all()) {
    const wanted = titles.includes((await songRow.locator('.cell-title').textContent()) ?? '');
    if (wanted !== (await songRow.evaluate((r) => r.classList.contains('selected')))) await songRow.locator('.col-number').click();
  }
  expect(await headerButton('identify').locator('.header-badge').textContent()).toBe(String(titles.length));
}

// A connection of our own to the bridge, kept between calls as a browser keeps one: what
// it has received, and whether it has been closed.
class KeptConnection {
  received = '';
  closed = false;
  lastUse = 0;
  private readonly socket: Socket;
  private wake = () => {};

  constructor(private readonly target: Bridge) {
    this.socket = connect(target.port, '127.0.0.1');
    this.socket.on('data', (d) => {
      this.received += d.toString('latin1');
      this.wake();
    });
    for (const ending of ['end', 'close', 'error']) {
      this.socket.on(ending, () => {
        this.closed = true;
        this.wake();
      });
    }
  }

  /** Posts get_build_info as the page does; a connection already closed is left as it is. */
  ask(): void {
    this.lastUse = Date.now();
    if (this.closed) return;
    this.socket.write(
      `POST /ipc/get_build_info HTTP/1.1\r\nHost: 127.0.0.1:${this.target.port}\r\n` +
        `Cookie: svt_session=${this.target.token}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}`,
    );
  }

  /** The answers received so far: each response's body. */
  answers(): string[] {
    return [...this.received.matchAll(/HTTP\/1\.1 200 OK\r\n[\s\S]*?\r\n\r\n(\{[^\r]*?"version":"0\.1\.2"[^\r]*?\})/g)].map((m) => m[1]);
  }

  /** Waits until `done` holds, or the time is up; answers whether it held. */
  async until(done: () => boolean, ms: number): Promise<boolean> {
    const giveUp = Date.now() + ms;
    while (!done() && Date.now() < giveUp) {
      await new Promise<void>((res) => {
        this.wake = res;
        setTimeout(res, Math.max(0, giveUp - Date.now()));
      });
    }
    return done();
  }

  destroy(): void {
    this.socket.destroy();
  }
}
let kept: KeptConnection;

type CatalogTrack = { title: string; album: string | null; year: number | null; genres: string[] | null; fileName: string };
const catalogTrack = async (fileName: string) =>
  (await invoke<CatalogTrack[]>('catalog_list_tracks')).find((t) => t.fileName === fileName);

async function shoot(name: string): Promise<void> {
  mkdirSync(artefacts, { recursive: true });
  await page.screenshot({ path: join(artefacts, `${name}.png`) });
}

function query(request: RecordedServiceRequest): URLSearchParams {
  return new URLSearchParams(request.rawQuery);
}

// A MusicBrainz recording of the band, on the given release groups.
function recording(id: string, title: string, groups: [string, string, string, string][]) {
  return {
    id,
    title,
    'artist-credit': [{ name: ARTIST, artist: { id: 'artist-rayos', name: ARTIST } }],
    releases: groups.map(([group, groupTitle, date, type]) => ({
      id: `release-${group}`,
      title: groupTitle,
      date,
      country: 'ES',
      'release-group': { id: group, title: groupTitle, 'primary-type': type },
    })),
    genres: [{ name: 'rock' }],
  };
}

beforeAll(async () => {
  services = await startFakeWebServices();
  root = freshDir('identify');
  openedLog = join(root, 'opened.log');
  home = join(root, 'home');
  const rock = join(home, 'Music', 'Rock');
  mkdirSync(rock, { recursive: true });
  mkdirSync(join(home, 'Music', 'Copias'), { recursive: true });
  makeTrack(join(rock, 'uno.mp3'), 1, { title: 'Uno', artist: ARTIST, album: 'Tormenta' });
  makeTrack(join(rock, 'dos.mp3'), 2, { title: 'Dos', artist: ARTIST, album: 'Tormenta' });
  makeTrack(join(rock, 'tres.mp3'), 3, { title: 'Tres', artist: ARTIST, album: 'Tormenta' });
  makeTrack(join(rock, 'blue.mp3'), 4, { title: 'Blue Night', artist: 'Miles Away', album: 'Late' });
  // The same audio as "uno.mp3" under other tags: identified from the cache.
  makeTrack(join(home, 'Music', 'Copias', 'copia.mp3'), 1, { title: 'Copia', artist: 'Nadie', album: 'Otros' });

  bridge = await startBridge({
    HOME: home,
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    ...services.environment,
    // Links that leave the window go to a stand-in of xdg-open that only writes them down.
    PATH: `${fileURLToPath(new URL('../support/fake_xdg_open', import.meta.url))}:${process.env.PATH}`,
    SVT_FAKE_XDG_OPEN_LOG: openedLog,
    SVT_BRIDGE_IDLE_TIMEOUT_MS: String(IDLE_MS),
  });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);
  await page.waitForSelector('.sidebar-entry');
  // Every service address points at the stand-ins, and the keys are stored, before the
  // page that uses them starts.
  for (const [key, value] of Object.entries(services.settings)) await invoke('set_app_setting', { key, value });
  await setCredential('svt_acoustid_key', 'loopback-acoustid-key');
  await setCredential('svt_lastfm_api_key', 'loopback-lastfm-key');
  await setCredential('svt_spotify_client_id', 'loopback-client');
  await setCredential('svt_spotify_client_secret', 'loopback-secret');
  await setCredential('svt_discogs_consumer_key', 'loopback-discogs-key');
  await page.reload();
  await page.waitForSelector('.sidebar-entry');
  // A connection used right before the first import: the children the import starts
  // (the tag readers live as long as the program) come while it is open.
  kept = new KeptConnection(bridge);
  kept.ask();
  expect(await kept.until(() => kept.answers().length === 1, 10_000)).toBe(true);
  await importFolder(rock);
}, 120_000);

afterAll(async () => {
  kept?.destroy();
  await browser?.close();
  await bridge?.stop();
  await services?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});

beforeEach(() => {
  services.requests.length = 0;
});

describe('identifying tracks', () => {
  it('applies a confident result at once and the cover appears on the row', async () => {
    services.script('musicbrainz', '/ws/2/recording/rec-1', {
      json: recording('rec-1', 'Uno (remasterizado)', [['group-tormenta', 'Tormenta', '2004-05-06', 'Album']]),
    });
    await openAlbum('Tormenta');
    await identify('Uno');

    const info = () => row('Uno (remasterizado)').locator('.line').first().textContent();
    await expect.poll(info, WAIT).toBe(`${ARTIST} · Tormenta · 2004`);
    await expect
      .poll(() => row('Uno (remasterizado)').locator('.cover img').getAttribute('src'), WAIT)
      .toMatch(/^data:image\/png;base64,/);
    // Applied, not offered: no result button waits on the row.
    expect(await row('Uno (remasterizado)').locator('.result-button').count()).toBe(0);

    const [lookup] = services.requestsTo('acoustid');
    expect(lookup.path).toBe('/v2/lookup');
    expect(lookup.rawQuery).toMatch(/^client=loopback-acoustid-key&duration=4&fingerprint=[^&]+&meta=recordings\+releasegroups$/);
    expect(services.requestsTo('coverartarchive').map((r) => r.path)).toEqual(['/release-group/group-tormenta']);
    expect(services.requestsTo('images').map((r) => r.path)).toContain('/cover-500.png');
    await expect.poll(() => catalogTrack('uno.mp3'), WAIT).toMatchObject({ title: 'Uno (remasterizado)', album: 'Tormenta', year: 2004 });
  });

  it('keeps an uncertain result for the user, who picks the album from the drop-down', async () => {
    services.script('acoustid', '/v2/lookup', { json: { status: 'ok', results: [{ id: 'a-2', score: 0.98, recordings: [{ id: 'rec-2' }] }] } });
    services.script('musicbrainz', '/ws/2/recording/rec-2', {
      json: recording('rec-2', 'Dos', [
        ['group-tormenta', 'Tormenta', '2004-05-06', 'Album'],
        ['group-exitos', 'Grandes Éxitos', '2010-11-12', 'Compilation'],
        ['group-vivo', 'En Vivo', '2007', 'Live'],
      ]),
    });
    await openAlbum('Tormenta');
    await identify('Dos');
    // Nothing is applied yet: the track keeps its own tags and offers its result.
    expect(await row('Dos').locator('.line').first().textContent()).toBe(`${ARTIST} · Tormenta`);
    await row('Dos').locator('.result-button').click();
    const dropdown = page.locator('.lookup-dropdown');
    await dropdown.waitFor();
    expect(await dropdown.locator('.lookup-title').textContent()).toBe('Dos');
    expect(await dropdown.locator('.lookup-options option').allTextContents()).toEqual([
      'Tormenta (2004) — Album',
      'Grandes Éxitos (2010) — Compilation',
      'En Vivo (2007) — Live',
    ]);
    await dropdown.locator('.lookup-options').selectOption('1');
    await shoot('identify-result-dropdown');

    // Where it opens: 6 px below its button; near the window's bottom it opens above the
    // button (146 px above its top, at least 12); the button sits at the row's right end,
    // where 340 px do not fit before the right margin of 12, so it ends at the button's
    // right edge.
    const size = page.viewportSize()!;
    const placement = async () => {
      await row('Dos').locator('.result-button').click();
      await dropdown.waitFor();
      return page.evaluate(() => {
        const button = [...document.querySelectorAll('.track-row')]
          .find((r) => r.querySelector('.title')?.textContent?.includes('Dos'))!
          .querySelector('.result-button')!
          .getBoundingClientRect();
        const box = getComputedStyle(document.querySelector('.lookup-dropdown')!);
        return { top: parseFloat(box.top), left: parseFloat(box.left), button: button.toJSON(), width: innerWidth, height: innerHeight };
      });
    };
    const close = async () => {
      await page.keyboard.press('Escape');
      await dropdown.waitFor({ state: 'detached', timeout: 2_000 });
    };
    await close();
    const first = await placement();
    await close();
    for (const [name, width, height, below] of [
      ['as opened', size.width, size.height, true],
      ['near the bottom-right corner', size.width, Math.ceil(first.button.bottom) + 40, false],
    ] as const) {
      await page.setViewportSize({ width, height });
      const p = await placement();
      const fits = p.button.left + 340 <= p.width - 12;
      const want = {
        top: below ? p.button.bottom + 6 : Math.max(12, p.button.top - 146),
        left: fits ? p.button.left : p.button.right - 340,
      };
      expect([name, below, p.top, p.left]).toEqual([name, below, want.top, want.left]);
      if (name !== 'as opened') expect([name, fits]).toEqual([name, false]);
      await close();
    }
    await page.setViewportSize(size);
    await row('Dos').locator('.result-button').click();
    await dropdown.waitFor();
    await dropdown.locator('.lookup-options').selectOption('1');

    await dropdown.locator('.lookup-apply').click();
    // Applying closes the drop-down; it fades out first.
    await dropdown.waitFor({ state: 'detached', timeout: 2_000 });
    await expect.poll(() => catalogTrack('dos.mp3'), WAIT).toMatchObject({ title: 'Dos', album: 'Grandes Éxitos', year: 2010 });
    await openAlbum('Grandes Éxitos');
    expect(await row('Dos').locator('.result-button').count()).toBe(0);
    await expect.poll(() => row('Dos').locator('.cover img').getAttribute('src'), WAIT).toMatch(/^data:image\/png;base64,/);
  });

  it('answers a second run from the native cache, after a reload, without a request', async () => {
    await page.reload();
    await page.waitForSelector('.sidebar-entry');
    await importFolder(join(home, 'Music', 'Copias'));
    await openAlbum('Otros');
    services.requests.length = 0;
    await identify('Copia');

    await expect.poll(() => catalogTrack('copia.mp3'), WAIT).toMatchObject({ title: 'Uno (remasterizado)', album: 'Tormenta', year: 2004 });
    await openAlbum('Tormenta');
    await expect.poll(() => row('Uno (remasterizado)').count(), WAIT).toBe(2);
    expect(services.requests).toEqual([]);
  });

  it('shows the status AcoustID failed with in the settings, without an address', async () => {
    services.script('acoustid', '/v2/lookup', { status: 503, json: { status: 'error' } });
    await openAlbum('Tormenta');
    await identify('Tres');
    await expect.poll(() => services.requestsTo('acoustid').length, WAIT).toBe(1);
    await show('settings');
    await expect.poll(() => page.locator('.card-error').textContent(), WAIT).toBe('AcoustID respondió 503');
    expect(await catalogTrack('tres.mp3')).toMatchObject({ title: 'Tres', album: 'Tormenta', year: null });
  });
});

describe('identifying while the services fail', () => {
  const DARK = ['Corte', 'Apagón', 'Silencio'];
  let closedPort = 0;

  beforeAll(async () => {
    const probe = createServer();
    await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
    closedPort = (probe.address() as { port: number }).port;
    await new Promise((resolve) => probe.close(resolve));
    const folder = join(home, 'Music', 'Sin Red');
    mkdirSync(folder, { recursive: true });
    DARK.forEach((title, i) => makeTrack(join(folder, `${title}.mp3`), 10 + i, { title, artist: 'Sin Red', album: 'Sin Red' }));
    await importFolder(folder);
  }, 60_000);

  afterEach(async () => {
    services.script('acoustid', '/v2/lookup', () => undefined);
    await invoke('set_app_setting', { key: 'acoustid_base_url', value: services.settings.acoustid_base_url });
  });

  const pointAcoustId = (address: string) => invoke('set_app_setting', { key: 'acoustid_base_url', value: address });
  const newestIdentifyJob = () => newestIdentifyJobOf(DARK.length);
  const settingsError = async () => {
    await show('settings');
    return page.locator('.card-error').textContent();
  };
  // Selects exactly the tracks of the failing services' folder in the songs view.
  const selectDark = () => selectSongs(DARK);

  const FAILURES: [name: string, fail: () => Promise<unknown>, error: RegExp][] = [
    ['refuses the connection at once', () => pointAcoustId(`http://127.0.0.1:${closedPort}/acoustid`), /^Failed to fetch$/],
    ['sits on a port the engine refuses', () => pointAcoustId('http://127.0.0.1:1/acoustid'), /^Failed to fetch$/],
    [
      'answers with a page that is not JSON',
      async () => services.script('acoustid', '/v2/lookup', { type: 'text/html', body: '<html>Service Unavailable</html>' }),
      /is not valid JSON$/,
    ],
  ];

  it.each(FAILURES)('when AcoustID %s, a single run and a batch end, the error in the settings', async (_, fail, error) => {
    await fail();
    await openAlbum('Sin Red');
    await identify(DARK[0]);
    expect(await settingsError()).toMatch(error);

    await selectDark();
    const before = await newestIdentifyJob();
    await headerButton('identify').click();
    await expect
      .poll(async () => {
        const job = await newestIdentifyJob();
        return job && job.id !== before?.id ? `${job.state} ${job.message}` : 'none';
      }, WAIT)
      .toBe('done Identificación completada');
    await expect.poll(() => headerButton('identify').isDisabled(), WAIT).toBe(false);
    expect(await settingsError()).toMatch(error);
    expect(await settingsError()).not.toMatch(/https?:|loopback-acoustid-key/);
    expect((await catalogTrack(`${DARK[0]}.mp3`))?.title).toBe(DARK[0]);
  });

  it('cancels a batch from the activity centre while AcoustID holds its answer', async () => {
    services.script('acoustid', '/v2/lookup', { hold: true });
    await selectDark();
    await headerButton('identify').click();
    await expect.poll(() => services.held(), WAIT).toBe(1);
    const job = await newestIdentifyJob();
    await page.click(`.activity-row[data-job-id="${job.id}"] .activity-action.cancel`);
    await expect.poll(async () => {
      const now = await newestIdentifyJob();
      return `${now.state} ${now.message}`;
    }, WAIT).toBe('cancelled Identificación cancelada');
    // The request under way was given up, no other was sent, and the buttons are back.
    await expect.poll(() => services.held(), WAIT).toBe(0);
    expect(services.requestsTo('acoustid')).toHaveLength(1);
    await expect.poll(() => headerButton('identify').isDisabled(), WAIT).toBe(false);
    expect(await headerButton('incomplete').isDisabled()).toBe(false);
  });
});

describe('the artist page', () => {
  const HOSTILE_BIO =
    '<p>Los Rayos son una <strong>banda</strong> de rock.</p>' +
    '<script>window.__bioRan = "script"</script>' +
    '<img src="http://127.0.0.1:1/nada.png" onerror="window.__bioRan = \'onerror\'" alt="foto">' +
    '<a href="javascript:window.__bioRan = \'link\'">enlace</a>' +
    '<a href=" HTTPS://127.0.0.1:9/rayos ">sitio</a>' +
    '<iframe src="http://127.0.0.1:1/"></iframe>';

  beforeAll(() => {
    services.script('audiodb', '/api/v1/json/2/search.php', (request) =>
      query(request).get('s') === ARTIST
        ? { json: { artists: [{ idArtist: '111', strArtist: ARTIST, strBiographyES: HOSTILE_BIO, strGenre: 'Rock', strCountry: 'España', intFormedYear: '1999' }] } }
        : { json: { artists: null } },
    );
    services.script('musicbrainz', '/ws/2/artist', {
      json: { artists: [{ id: 'artist-rayos', type: 'Group', disambiguation: '<b>banda</b> de Sevilla', 'life-span': { begin: '1999-03-01' } }] },
    });
    services.script('lastfm', '/2.0/', (request) => {
      switch (query(request).get('method')) {
        case 'artist.getInfo':
          return { json: { artist: { name: ARTIST, stats: { listeners: '1500000', playcount: '2500' } } } };
        case 'artist.getSimilar':
          return { json: { similarartists: { artist: [{ name: 'Nube', mbid: 'mb-nube' }, { name: 'Granizo', mbid: 'mb-granizo' }] } } };
        default:
          return { json: { toptracks: { track: [] } } };
      }
    });
    const image = (name: string) => [{ url: `${services.origin}/images/${name}.png` }];
    services.script('spotify', '/v1/search', {
      json: { artists: { items: [{ id: 'sp-rayos', name: ARTIST, followers: { total: 12_345 }, popularity: 67, genres: ['rock'], images: image('rayos') }] } },
    });
    services.script('spotify', '/v1/artists/sp-rayos/top-tracks', {
      json: {
        tracks: [
          { id: 'st1', name: 'Relámpago', album: { name: 'Tormenta' }, popularity: 80, duration_ms: 185_000 },
          { id: 'st2', name: 'Trueno', album: { name: 'Rayo' }, popularity: 70, duration_ms: 62_000 },
        ],
      },
    });
    services.script('spotify', '/v1/audio-features', { json: { audio_features: [{ tempo: 120, energy: 0.8, danceability: 0.5 }, null] } });
    services.script('spotify', '/v1/artists/sp-rayos/related-artists', {
      json: { artists: [{ name: 'Nube', images: image('nube') }, { name: 'Viento', images: [] }] },
    });
    services.script('spotify', '/v1/artists/sp-rayos/albums', {
      json: {
        items: [
          { name: 'Tormenta', release_date: '2004-05-06', album_type: 'album', images: image('tormenta') },
          { name: 'Chispa', release_date: '2008-01-01', album_type: 'single', images: [] },
          { name: 'Éxitos', release_date: '2010', album_type: 'compilation', images: [] },
        ],
      },
    });
    services.script('discogs', '/artists/77/releases', {
      json: {
        releases: [
          { title: 'Tormenta', year: 2004, format: ['CD', 'Album'], label: ['Discos Sur'] },
          { title: 'Cuatro Canciones', year: 2002, format: ['Vinyl', 'EP'], label: ['Discos Sur'] },
        ],
        pagination: { page: 1 },
      },
    });
  });

  // The artist page opens from the artist's card on the home view.
  async function openArtist(name: string): Promise<void> {
    await show('home');
    await page.locator('.artist-card', { has: page.locator('.name', { hasText: name }) }).click();
    await page.waitForSelector('.library-panel[data-section="discographies"] .discography-view');
  }

  const section = (name: string) => page.locator(`.discography-view [data-section="${name}"]`);
  const texts = (selector: string) => page.locator(selector).allTextContents();

  it('shows the biography, top tracks, similar artists, the discography with its filters and the statistics', async () => {
    await openArtist(ARTIST);
    await section('statistics').waitFor({ timeout: 30_000 });
    await section('discography').waitFor();

    const bio = section('biography');
    expect(await bio.locator('.bio strong').textContent()).toBe('banda');
    // A MusicBrainz text is shown as text, never as markup.
    expect(await bio.locator('.artist-disambiguation em').textContent()).toBe('<b>banda</b> de Sevilla');
    expect(await bio.locator('.type-value').textContent()).toBe('Grupo');
    expect(await bio.locator('.period-value').textContent()).toBe('1999-03-01 - presente');
    expect(await bio.locator('.badge').textContent()).toBe('TheAudioDB + MusicBrainz + Last.fm + Spotify + Discogs');

    expect(await section('top-tracks').locator('.row-title').allTextContents()).toEqual(['Relámpago', 'Trueno']);
    expect(await section('top-tracks').locator('.row > .row-meta').allTextContents()).toEqual(['3:05', '1:02']);
    expect(await section('similar').locator('.row-title').allTextContents()).toEqual(['Nube', 'Viento', 'Granizo']);
    expect(await section('similar').locator('.row-meta').allTextContents()).toEqual(['Spotify + Last.fm', 'Spotify', 'Last.fm']);

    const discography = () => section('discography').locator('.row-title').allTextContents();
    expect(await discography()).toEqual(['Éxitos', 'Chispa', 'Tormenta', 'Cuatro Canciones']);
    expect(await section('discography').locator('.row-meta').first().textContent()).toMatch(/^\s*2010 · compilation\s*$/);
    const filters: [string, string[]][] = [
      ['Álbumes', ['Tormenta']],
      ['Sencillos', ['Chispa']],
      ['EP', ['Cuatro Canciones']],
      ['Recopilatorios', ['Éxitos']],
      ['Todo', ['Éxitos', 'Chispa', 'Tormenta', 'Cuatro Canciones']],
    ];
    for (const [label, titles] of filters) {
      await section('discography').locator('.filters button', { hasText: label }).click();
      expect(await discography()).toEqual(titles);
    }
    await shoot('artist-discography');

    expect(await section('statistics').locator('.popularity').textContent()).toBe('Popularidad67%');
    expect(await texts('.discography-view [data-section="statistics"] .stat')).toEqual([
      '12.3K seguidores',
      '1.5M oyentes',
      '2.5K reproducciones',
    ]);
    // The artist search went out with the contact of the settings.
    const [search] = services.requestsTo('musicbrainz').filter((r) => r.path === '/ws/2/artist');
    expect(query(search).get('query')).toBe(`artist:"${ARTIST}"`);
    expect(services.requestsTo('spotify-accounts')).toHaveLength(1);
  });

  it('never runs what a hostile biography carries', async () => {
    await openArtist(ARTIST);
    const bio = section('biography').locator('.bio');
    await bio.waitFor();
    expect(await bio.locator('script, iframe').count()).toBe(0);
    const img = bio.locator('img');
    expect(await img.getAttribute('onerror')).toBeNull();
    expect(await img.getAttribute('alt')).toBe('foto');
    const [script, web] = [bio.locator('a', { hasText: 'enlace' }), bio.locator('a', { hasText: 'sitio' })];
    expect(await script.getAttribute('href')).toBeNull();
    await script.click();
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as { __bioRan?: string }).__bioRan ?? null)).toBeNull();
    // A web link is kept, and opens outside the window, never in it.
    const before = page.url();
    await web.click();
    await expect.poll(() => (existsSync(openedLog) ? readFileSync(openedLog, 'utf8') : ''), WAIT).toBe('HTTPS://127.0.0.1:9/rayos\n');
    expect(page.url()).toBe(before);
  });

  it('updates the artist from TheAudioDB from its page and from the top bar', async () => {
    await openArtist(ARTIST);
    const sync = page.locator('.discography-view .sync');
    expect(await sync.textContent()).toContain('Actualizar');
    await sync.click();
    await page.locator('.discography-head .badge', { hasText: 'TheAudioDB' }).waitFor();
    const asked = services.requestsTo('audiodb').map((r) => `${r.path}?${r.rawQuery}`);
    expect(asked).toEqual([
      '/api/v1/json/2/search.php?s=Los%20Rayos',
      '/api/v1/json/2/album.php?artist=Los%20Rayos',
    ]);

    // Selected tracks of two artists, one that TheAudioDB does not know.
    await show('songs');
    await page.waitForSelector('.song-row');
    for (const songRow of await page.locator('.song-row').all()) {
      const wanted = ['Blue Night', 'Tres'].includes((await songRow.locator('.cell-title').textContent()) ?? '');
      if (wanted !== (await songRow.evaluate((r) => r.classList.contains('selected')))) await songRow.locator('.col-number').click();
    }
    expect(await page.locator('.header-action[data-action="sync-metadata"] .header-badge').textContent()).toBe('2');
    services.requests.length = 0;
    await page.click('.header-action[data-action="sync-metadata"]');
    const activity = () => page.textContent('[data-activity]');
    await expect.poll(activity, WAIT).toBe('Metadata sincronizada: 1 exitosos, 1 fallidos');
    // Both searched; only the one found has its albums asked for.
    const byArtist = services.requestsTo('audiodb').map((r) => `${r.path.split('/').pop()} ${query(r).get('s') ?? query(r).get('artist')}`);
    expect(byArtist.sort()).toEqual([`album.php ${ARTIST}`, `search.php ${ARTIST}`, 'search.php Miles Away']);
    const jobs = await invoke<{ jobType: string; state: string; message: string; totalCount: number }[]>('list_jobs');
    expect(jobs.filter((j) => j.jobType === 'identify' && j.totalCount === 2)).toEqual([
      expect.objectContaining({ state: 'done', message: 'Metadata de artistas actualizada' }),
    ]);
  });
});

describe('after an import, once the bridge has closed the connections left idle', () => {
  const LATE = ['Madrugada', 'Alba', 'Rocío'];

  beforeAll(async () => {
    const folder = join(home, 'Music', 'Tarde');
    mkdirSync(folder, { recursive: true });
    LATE.forEach((title, i) => makeTrack(join(folder, `${title}.mp3`), 20 + i, { title, artist: 'Tarde', album: 'Tarde' }));
    await importFolder(folder);
    // Nothing asked for longer than the bridge keeps an idle connection: it closes the
    // browser's own, and the one kept since before the first import.
    await page.waitForTimeout(IDLE_MS + 1_000);
  }, 60_000);

  it('a connection used before the import gets an answer or its close within a second when used again', async () => {
    expect(Date.now() - kept.lastUse).toBeGreaterThan(IDLE_MS);
    kept.ask();
    const settled = await kept.until(() => kept.closed || kept.answers().length === 2, 1_000);
    expect(settled ? (kept.closed ? 'closed' : 'answered') : 'neither an answer nor a close').toMatch(/^(closed|answered)$/);
  });

  it('identifies a batch through the page to its end', async () => {
    services.script('acoustid', '/v2/lookup', { json: { status: 'ok', results: [] } });
    await selectSongs(LATE);
    const before = await newestIdentifyJobOf(LATE.length);
    await headerButton('identify').click();
    await expect
      .poll(async () => {
        const job = await newestIdentifyJobOf(LATE.length);
        return job && job.id !== before?.id ? `${job.state} ${job.message}` : 'none';
      }, WAIT)
      .toBe('done Identificación completada');
    expect(services.requestsTo('acoustid').length).toBeGreaterThanOrEqual(LATE.length);
  });
});
