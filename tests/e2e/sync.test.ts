// The device sync as a user walks it, in Chromium against the real bridge and doubles
// of the phone: converted tracks; a phone by cable (the usbmuxd double) whose plan and
// sync send only what it lacks, then metadata patches, a playlist, a delete command and
// a track deleted from the phone's own library; a phone over Wi-Fi found by the
// local-network scan; and, with no phone at all, the manual copy with an export package
// read back by Python's zipfile. Screenshots of the steps go to the test artefacts.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  freeLoopbackPort,
  startFakePhone,
  writeFakeXcrun,
  writeSilentDnsSd,
  type FakeDevice,
  type FakePhone,
} from './deviceFakes';
import {
  afterOpening,
  answerNextDialog,
  expectStyles,
  freshDir,
  invokeIn,
  launchBrowser,
  makeNoiseTrack,
  screenshot,
  startBridge,
  type Bridge,
} from './support';

let root: string;
let bridge: Bridge;
let browser: Awaited<ReturnType<typeof launchBrowser>>;
let page: Page;
let cablePhone: FakePhone;
let wifiPhone: FakePhone | null = null;
let xcrunDir: string;

const DEVICE_NAME = 'iPhone de Prueba';
const UDID = '00008110-000A1B2C3D4E5F60';
const SONGS = [
  { file: 'alba.mp3', title: 'Alba', artist: 'Ana Sol' },
  { file: 'brisa.mp3', title: 'Brisa', artist: 'Bea Mar' },
  { file: 'cielo.mp3', title: 'Cielo', artist: 'Caro Luz' },
];
// The converted records' ids come from the sources' content; filled in beforeAll.
const ids: Record<string, string> = {};

interface ConvertedTrack {
  id: string;
  title: string;
  artist: string;
  outputPath: string;
  fileName: string;
}
let converted: ConvertedTrack[] = [];

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => invokeIn<T>(page, cmd, args);
const shoot = (name: string) => screenshot(page, name);

const activity = () => page.textContent('[data-activity]');
const syncTitle = () => page.textContent('.sync-title');
const trimmed = async (selector: string) => (await page.textContent(selector))?.trim();

async function showView(view: string, selector: string): Promise<void> {
  await page.click(`.sidebar-entry[data-view="${view}"]`);
  await page.waitForSelector(selector);
}

async function openTransfer(): Promise<void> {
  // A panel still fading out after closing counts as closed.
  if (!(await page.$('.transfer-dropdown .dropdown-panel:not(.dropdown-leave-active)'))) await page.click('.transfer-dropdown > .header-action');
  await page.waitForSelector('.transfer-dropdown .dropdown-panel');
}

async function closeTransfer(): Promise<void> {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.transfer-dropdown .dropdown-panel', { state: 'detached' });
}

const figures = () =>
  page.$$eval('.sync-figure', (tiles) =>
    tiles.map((t) => [t.querySelector('.sync-figure-value')!.textContent, t.querySelector('.sync-figure-label')!.textContent]),
  );

const imports = (phone: FakePhone) => phone.requests.filter((r) => r.method === 'POST' && r.target === '/import');

// What one upload carried: its files as the phone double keeps them.
function staged(phone: FakePhone, name: string): Record<string, string> {
  const folder = join(phone.container, 'Staging', name);
  return Object.fromEntries(readdirSync(folder).map((f) => [f, readFileSync(join(folder, f), 'latin1')]));
}

// The track ids named by the manifests of the sync packages a phone took.
function packageTrackIds(phone: FakePhone, from = 0): string[] {
  return imports(phone)
    .slice(from)
    .map((r) => staged(phone, r.package!)['manifest.json'])
    .map((manifest) => Object.values(ids).find((id) => manifest?.includes(id)) ?? '?');
}

function device(container: string): FakeDevice {
  return { udid: UDID, name: DEVICE_NAME, container };
}

beforeAll(async () => {
  root = freshDir('sync');
  const home = join(root, 'home');
  const music = join(home, 'Music');
  mkdirSync(music, { recursive: true });
  SONGS.forEach((s, i) => {
    makeNoiseTrack(join(music, s.file), { title: s.title, artist: s.artist, album: 'Cielo Abierto' }, 2, i + 1);
    const digest = createHash('sha256').update(readFileSync(join(music, s.file))).digest('hex');
    ids[s.title] = `track_${digest.slice(0, 16)}`;
  });

  // The phone by cable already holds the first song.
  cablePhone = await startFakePhone({
    ip: '127.0.0.2',
    folder: join(root, 'phones'),
    library: [{ id: ids.Alba!, title: 'Alba', artist: 'Ana Sol' }],
    usbmuxdDir: join(root, 'usbmuxd'),
  });
  xcrunDir = join(root, 'xcrun');
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    SVT_XCRUN: writeFakeXcrun(xcrunDir, [device(cablePhone.container)]),
    SVT_DNS_SD: writeSilentDnsSd(join(root, 'dns-sd')),
    USBMUXD_SOCKET_ADDRESS: cablePhone.usbmuxd!,
    SVT_SCAN_SUBNET: '127.0.0',
    SVT_BEACON_ADDR: `127.0.0.1:${await freeLoopbackPort()}`,
  };
  bridge = await startBridge(env);
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1600, height: 960 });
  await page.goto(bridge.url);

  // Converted records as the conversion queue keeps them, made by the real conversion.
  converted = [];
  for (const s of SONGS) {
    const request = { sourcePath: join(music, s.file), presetId: 'aac-lc-128', title: s.title, artist: s.artist };
    converted.push(await invoke<ConvertedTrack>('convert_audio_file', { request }));
  }
  expect(converted.map((c) => c.id)).toEqual(SONGS.map((s) => ids[s.title]));
  await page.evaluate((list) => localStorage.setItem('svt_converted_tracks', JSON.stringify(list)), converted);
  await page.reload();
  await openTransfer();
  await page.waitForFunction(() => document.querySelector('.transfer-device-count')?.textContent?.trim() === '1 dispositivo');
  await closeTransfer();
});

afterAll(async () => {
  await browser?.close();
  await bridge?.stop();
  await cablePhone?.stop();
  await wifiPhone?.stop();
  rmSync(root, { recursive: true, force: true });
});

describe('a phone by cable', () => {
  it('lists the phone and the converted tracks in the drop-down, and selects them all', async () => {
    await openTransfer();
    expect(await page.$$eval('.transfer-device option', (o) => o.map((x) => x.textContent))).toEqual([
      `iPhone · ${DEVICE_NAME}`,
    ]);
    expect(await page.$$eval('.transfer-row-title', (t) => t.map((x) => x.textContent))).toEqual(['Alba', 'Brisa', 'Cielo']);
    expect(await trimmed('.transfer-empty')).toBe('Convierte canciones para poder enviarlas.');
    await page.click('.transfer-tools [data-action="select-all"]');
    await expect.poll(() => trimmed('.transfer-selection span')).toBe('3 canciones seleccionadas');
    expect(await trimmed('.transfer-dropdown .header-badge')).toBe('3');
    expect(await trimmed('[data-action="send"]')).toBe('Enviar (3)');
    // The device choice: a pill 44 px high as drawn, in both appearances, once the
    // drop-down has ended its opening (it grows from 98 %).
    await afterOpening(page, '.transfer-device');
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      expect([scheme, await page.$eval('.transfer-device', (el) => el.getBoundingClientRect().height)]).toEqual([scheme, 44]);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await expectStyles(page, [
      ['.transfer-device', 'height', '44px'],
      ['.transfer-device', 'border-radius', '9999px'],
      ['.transfer-row', 'border-radius', '8px'],
      ['.transfer-row', 'padding', '10px 12px'],
      ['.transfer-row.selected', 'box-shadow',
        'rgb(214, 0, 34) 3px 0px 0px 0px inset, rgba(214, 0, 34, 0.18) 0px 0px 0px 1px inset',
        'rgb(252, 60, 68) 3px 0px 0px 0px inset, rgba(214, 0, 34, 0.18) 0px 0px 0px 1px inset'],
    ]);
    await shoot('transfer-dropdown');
    await closeTransfer();
  });

  it('connects by USB, plans only what the phone lacks, and sends only that', async () => {
    await showView('sync', '.sync-view');
    expect(await syncTitle()).toBe('Listo para buscar');
    await page.click('[data-action="test-connection"]');
    await expect.poll(syncTitle, { timeout: 30_000 }).toBe('Conectado por USB');
    expect(await page.getAttribute('.sync-status', 'class')).toContain('sync-status--connected');
    await expect.poll(figures).toEqual([['2', 'Se enviarán'], ['0', 'Metadatos'], ['0', 'Listas'], ['1', 'Sin cambios']]);
    const bytes = converted.slice(1).reduce((sum, c) => sum + (c as unknown as { fileSizeBytes: number }).fileSizeBytes, 0);
    expect(await page.textContent('.sync-note')).toBe(
      `${(bytes / 1024).toFixed(1)} KB · La sincronización es aditiva y nunca borra canciones automáticamente.`,
    );
    expect(await trimmed('[data-action="sync"]')).toBe('Sincronizar 2 canciones');
    await expectStyles(page, [
      ['.sync-status--connected .sync-dot', 'background-color', 'rgb(46, 170, 104)'],
      ['.sync-status--connected .sync-dot', 'box-shadow', 'rgba(46, 170, 104, 0.14) 0px 0px 0px 5px'],
      ['.sync-figure', 'border-radius', '14px'],
      ['.sync-figure-value', 'font-size', '22.4px'],
    ]);
    const planColumns = () => page.$eval('.sync-figures', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    expect(await planColumns()).toBe(4);
    await shoot('sync-connected');
    // At 700 px the plan takes two columns.
    const size = page.viewportSize()!;
    await page.setViewportSize({ width: 700, height: size.height });
    await expect.poll(planColumns).toBe(2);
    await page.waitForTimeout(400); // the side bar's own transition to its narrow form
    await shoot('sync-connected-700');
    await page.setViewportSize(size);

    await page.click('[data-action="sync"]');
    await expect
      .poll(activity, { timeout: 60_000 })
      .toBe(`2 canciones transferidas a ${DEVICE_NAME} (1 ya existían). Abre Sorvanta en el iPhone.`);
    expect(packageTrackIds(cablePhone)).toEqual([ids.Brisa, ids.Cielo]);
    const syncJobs = async () =>
      (await invoke<{ jobType: string; state: string }[]>('list_jobs')).filter((j) => j.jobType === 'sync').map((j) => j.state);
    await expect.poll(syncJobs).toEqual(['done']);

    await openTransfer();
    await page.click('.transfer-tools [data-action="query"]');
    await expect.poll(activity, { timeout: 30_000 }).toBe('iPhone: 1 canciones en biblioteca (USB).');
    expect(await page.$$eval('.transfer-row', (r) => r.map((x) => x.classList.contains('on-device')))).toEqual([
      true,
      false,
      false,
    ]);
    expect(await page.getAttribute('.transfer-row.on-device .transfer-on-device', 'title')).toBe('En el iPhone');
    expect(await page.$eval('.transfer-row.on-device', (r) => getComputedStyle(r).opacity)).toBe('0.55');
    await closeTransfer();
  });

  it('sends metadata patches, a playlist and a delete command', async () => {
    let before = imports(cablePhone).length;
    await openTransfer();
    await page.click('[data-action="patch"]');
    await expect
      .poll(activity, { timeout: 60_000 })
      .toBe(`3 actualizaciones de metadata enviadas a ${DEVICE_NAME}.`);
    const patches = imports(cablePhone).slice(before);
    expect(patches).toHaveLength(3);
    for (const [i, p] of patches.entries()) {
      const files = staged(cablePhone, p.package!);
      expect(Object.keys(files)).toContain('patch.json');
      expect(JSON.parse(files['patch.json']!)).toMatchObject({ trackId: converted[i]!.id, title: converted[i]!.title });
    }
    await closeTransfer();

    await showView('playlists', '.library-panel[data-section="playlists"]');
    await page.fill('input.playlist-name', 'Viaje');
    await page.press('input.playlist-name', 'Enter');
    await page.click('.playlist-item');
    await page.click('.playlist-detail .detail-actions .btn:not(.primary)');
    await expect.poll(() => page.$$eval('.playlist-track .cell-title', (t) => t.map((x) => x.textContent))).toEqual([
      'Alba',
      'Brisa',
      'Cielo',
    ]);
    before = imports(cablePhone).length;
    await page.click('.playlist-detail .detail-actions .btn.primary');
    await expect
      .poll(activity, { timeout: 60_000 })
      .toBe(`Playlist "Viaje" transferida a ${DEVICE_NAME} con 3 canciones.`);
    // Every track of the playlist travels, whether the phone has it or not.
    expect(packageTrackIds(cablePhone, before)).toEqual([ids.Alba, ids.Brisa, ids.Cielo]);
    const playlistFile = JSON.parse(readFileSync(join(cablePhone.container, 'Documents', 'playlists.json'), 'utf8'));
    expect(playlistFile).toEqual([{ id: expect.any(String), name: 'Viaje', trackIDs: [ids.Alba, ids.Brisa, ids.Cielo] }]);

    before = imports(cablePhone).length;
    await openTransfer();
    await page.click('[data-action="delete-device"]');
    await expect.poll(activity, { timeout: 60_000 }).toBe('Comando de eliminación enviado. Abre Sorvanta en el iPhone.');
    const deletes = imports(cablePhone).slice(before);
    expect(deletes).toHaveLength(1);
    const command = Object.values(staged(cablePhone, deletes[0]!.package!)).join('\n');
    for (const id of Object.values(ids)) expect(command).toContain(id);
    await closeTransfer();
  });

  it("lists the phone's own library and deletes a track from it", async () => {
    // The delete command emptied the selection; the send button counts it.
    await openTransfer();
    expect(await page.$('.transfer-selection')).toBeNull();
    await page.click('.transfer-tools [data-action="select-all"]');
    await expect.poll(() => trimmed('.transfer-dropdown .header-badge')).toBe('3');
    await closeTransfer();
    await showView('device-library', '.device-library-panel');
    expect(await trimmed('.device-empty .device-state-text')).toBe('Conecta el iPhone y pulsa Actualizar');
    await page.click('.device-toolbar [data-action="refresh"]');
    await expect.poll(() => page.$$eval('.device-row-title', (t) => t.map((x) => x.textContent))).toEqual(['Alba']);
    expect(await page.textContent('.device-count')).toBe('1 canciones');
    expect(await page.textContent('.device-row-artist')).toBe('Ana Sol');
    const send = page.locator('.device-toolbar [data-action="send"]');
    expect(await send.getAttribute('title')).toBe('Enviar 3 canciones al iPhone');
    await expectStyles(page, [
      ['.device-row', 'border-radius', '8px'],
      ['.device-row', 'padding', '7px 10px'],
      ['.device-delete', 'width', '28px'],
      ['.device-delete', 'color', 'rgba(29, 29, 31, 0.62)', 'rgba(255, 255, 255, 0.6)'],
    ]);
    // Red only under the pointer.
    await page.hover('.device-row .device-delete');
    await expect.poll(() => page.$eval('.device-delete', (b) => getComputedStyle(b).color)).toBe('rgb(255, 59, 48)');
    await shoot('phone-library');

    page.once('dialog', (d) => {
      expect(d.message()).toBe('¿Eliminar "Alba" del iPhone?');
      void d.accept();
    });
    await page.click('.device-row .device-delete');
    await page.waitForSelector('.device-empty');
    expect(cablePhone.requests.filter((r) => r.method === 'DELETE').map((r) => r.target)).toEqual([
      `/track/${ids.Alba}`,
    ]);
  });
});

describe('a phone over Wi-Fi', () => {
  it('is found by the local-network scan, and a sync sends only what it lacks', async () => {
    // The cable goes away; the same phone now answers on the local network only.
    await cablePhone.stop();
    wifiPhone = await startFakePhone({
      ip: '127.0.0.3',
      folder: join(root, 'phones'),
      library: [
        { id: ids.Alba!, title: 'Alba', artist: 'Ana Sol' },
        { id: ids.Brisa!, title: 'Brisa', artist: 'Bea Mar' },
      ],
    });
    writeFakeXcrun(xcrunDir, [device(wifiPhone.container)]);

    await showView('sync', '.sync-view');
    await page.click('[data-action="test-connection"]');
    await expect.poll(syncTitle, { timeout: 30_000 }).toBe('Conectado por Wi‑Fi (red local)');
    await expect.poll(figures).toEqual([['1', 'Se enviarán'], ['0', 'Metadatos'], ['0', 'Listas'], ['2', 'Sin cambios']]);
    expect(await trimmed('.sync-transport')).toBe('Wi‑Fi (red local)');
    await page.click('[data-action="sync"]');
    await expect
      .poll(activity, { timeout: 60_000 })
      .toBe(`1 canciones transferidas a ${DEVICE_NAME} (2 ya existían). Abre Sorvanta en el iPhone.`);
    expect(packageTrackIds(wifiPhone)).toEqual([ids.Cielo]);
  });
});

describe('no phone at all', () => {
  it('offers the manual copy, and exports a package that zipfile reads', async () => {
    await wifiPhone?.stop();
    wifiPhone = null;
    writeFakeXcrun(xcrunDir, []);
    // The device list is read again every few seconds.
    await openTransfer();
    await expect.poll(() => trimmed('.transfer-device-count'), { timeout: 20_000 }).toBe('Sin dispositivos');
    expect(await trimmed('.transfer-none-title')).toBe('No hay dispositivos conectados');
    expect(await page.$$eval('.transfer-dropdown .dropdown-panel button', (b) => b.map((x) => x.textContent!.trim()))).toEqual([
      'Exportar para copia manual',
    ]);
    await closeTransfer();

    await showView('sync', '.sync-view');
    await page.click('[data-action="test-connection"]');
    await expect.poll(syncTitle).toBe('Copia manual disponible');
    expect(await page.textContent('.sync-detail')).toBe('No se detectó un iPhone. Puedes usar la copia manual.');
    expect(await page.textContent('.sync-manual .sync-card-title')).toBe('Exportar para copia manual');
    expect(await page.$$eval('.sync-steps li', (l) => l.map((x) => x.textContent))).toEqual([
      'Conecta el iPhone por cable.',
      'Abre Dispositivos Apple → iPhone → Archivos → Sorvanta.',
      'Añade el archivo exportado y abre Sorvanta en el iPhone.',
    ]);
    await shoot('sync-manual');

    const out = join(root, 'export');
    mkdirSync(out, { recursive: true });
    await answerNextDialog(page, bridge, out);
    await page.click('.sync-manual [data-action="export-manual"]');
    await expect.poll(activity, { timeout: 60_000 }).toMatch(/^3 canciones exportadas en .*Sorvanta-\d+\.svtexport$/);
    const packages = readdirSync(out).filter((f) => f.endsWith('.svtexport'));
    expect(packages).toHaveLength(1);
    const listing = JSON.parse(
      execFileSync('python3', [
        '-c',
        'import json, sys, zipfile\n' +
          'z = zipfile.ZipFile(sys.argv[1])\n' +
          'print(json.dumps({"names": z.namelist(), "bad": z.testzip(), "manifest": json.loads(z.read("manifest.json"))}))',
        join(out, packages[0]!),
      ]).toString(),
    );
    expect(listing.bad).toBeNull();
    expect(listing.names).toEqual(['manifest.json', ...converted.map((c) => `tracks/${c.id}_${c.fileName}`)]);
    expect(listing.manifest.tracks.map((t: { id: string }) => t.id)).toEqual(converted.map((c) => c.id));
    expect(listing.manifest.playlists.map((p: { name: string }) => p.name)).toEqual(['Viaje']);
    expect(existsSync(join(out, packages[0]!.replace('.svtexport', '.part.svtexport')))).toBe(false);
  });
});
