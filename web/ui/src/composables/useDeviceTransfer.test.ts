import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, type FakeHost } from '../testing/fakeHost';
import type { JobRecord } from '../types/records';
import { converted, freshFakeDevices, loadDeviceModules, MANUAL, type FakePhone } from '../testing/fakeDevices';

let host: FakeHost;
let phone: FakePhone;

beforeEach(() => void ({ host, phone } = freshFakeDevices()));
afterEach(() => void delete window.__SORVANTA__);

// Five records in an order that is not the title order; sizes tell them apart.
const FIVE = [
  converted('t_zeta', 'Zeta', { fileSizeBytes: 1 }),
  converted('t_arbol', 'árbol', { fileSizeBytes: 2 }),
  converted('t_beta', 'beta', { fileSizeBytes: 4 }),
  converted('t_eco', 'Eco', { fileSizeBytes: 8 }),
  converted('t_cielo', 'Cielo', { fileSizeBytes: 16 }),
];

function packagesSent(): string[] {
  return host.callsOf('create_sync_package').map((a) => (a.request as { convertedTrack: { id: string } }).convertedTrack.id);
}

function onlyJob(p: FakePhone) {
  expect(p.jobs.size).toBe(1);
  return [...p.jobs.values()][0];
}

// Starts a run of the first `count` records whose first delivery waits until
// the test releases it; later deliveries answer at once.
async function runHeldAtFirstDelivery(m: Awaited<ReturnType<typeof loadDeviceModules>>, count: number) {
  m.convert(FIVE.slice(0, count));
  const held = deferred<string>();
  phone.override('sync_session_transfer', () => held.promise);
  const run = m.transfer.transferToDevice();
  await vi.waitFor(() => expect(host.callsOf('sync_session_transfer')).toHaveLength(1));
  const release = () => {
    phone.override('sync_session_transfer', () => 'Staging/y');
    held.resolve('Staging/x');
  };
  return { run, release };
}

describe('selection', () => {
  it('sorts by title with the locale and selects, toggles and clears', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE, []);
    expect(m.transfer.convertedTracksForTransfer.value.map((t) => t.title)).toEqual(['árbol', 'beta', 'Cielo', 'Eco', 'Zeta']);
    m.transfer.selectAllConverted();
    expect(m.conversion.selectedConvertedIds.value).toEqual(FIVE.map((t) => t.id));
    m.transfer.toggleConvertedSelection('t_beta');
    m.transfer.toggleConvertedSelection('t_zeta');
    m.transfer.toggleConvertedSelection('t_zeta');
    expect(m.transfer.selectedConvertedTracks.value.map((t) => t.title)).toEqual(['árbol', 'Cielo', 'Eco', 'Zeta']);
    m.transfer.clearConvertedSelection();
    expect(m.transfer.selectedConvertedTracks.value).toEqual([]);
  });
});

describe('transferToDevice', () => {
  it('sends what the phone lacks in title order, each package cleaned up, with every text and the job', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE);
    phone.ids = new Set(['t_beta', 't_zeta']);
    m.caches.coverArtCache.t_cielo = 'data:image/jpeg;base64,AAAA';
    m.caches.fingerprintCache.t_eco = 'AQAAfingerprint';
    const labels: string[] = [];
    phone.override('sync_session_transfer', ({ packageDir }) => {
      labels.push(m.transfer.transferProgressLabel.value);
      phone.ids.add(String(packageDir).replace(/^.*pkg_(.*)\.svtpkg$/, '$1'));
      return 'Staging/x';
    });

    await m.transfer.transferToDevice();

    expect(packagesSent()).toEqual(['t_arbol', 't_cielo', 't_eco']);
    expect(phone.livePackages.size).toBe(0);
    expect(host.callsOf('cleanup_transferred_package').map((a) => a.packageDir)).toEqual([
      '/data/packages/pkg_t_arbol.svtpkg',
      '/data/packages/pkg_t_cielo.svtpkg',
      '/data/packages/pkg_t_eco.svtpkg',
    ]);
    const requests = host.callsOf('create_sync_package').map((a) => a.request as Record<string, unknown>);
    expect(requests[0]).toEqual({ convertedTrack: JSON.parse(JSON.stringify(FIVE[1])), chromaprint: null });
    expect(requests[1]).toMatchObject({ coverArtDataUri: 'data:image/jpeg;base64,AAAA', chromaprint: null });
    expect(requests[2]).toMatchObject({ chromaprint: 'AQAAfingerprint' });
    expect(labels).toEqual(['Enviando 1/3', 'Enviando 2/3', 'Enviando 3/3']);
    expect(m.activity).toEqual([
      'Consultando biblioteca del iPhone…',
      '2 ya en iPhone de Ana, enviando 3…',
      'Preparando árbol (1/3)…',
      'Copiando árbol a iPhone de Ana por USB…',
      'Preparando Cielo (2/3)…',
      'Copiando Cielo a iPhone de Ana por USB…',
      'Preparando Eco (3/3)…',
      'Copiando Eco a iPhone de Ana por USB…',
      '3 canciones transferidas a iPhone de Ana (2 ya existían). Abre Sorvanta en el iPhone.',
    ]);
    expect(host.callsOf('enqueue_job')).toEqual([
      { request: { jobType: 'sync', totalCount: 5, bytesTotal: 31, message: 'Consultando biblioteca del iPhone…', cancellable: true, pausable: true } },
    ]);
    const updates = host.callsOf('update_job').map((a) => {
      const { id: _id, ...fields } = a.request as Record<string, unknown>;
      return fields;
    });
    expect(updates).toEqual([
      { state: 'running' },
      { totalCount: 3, bytesTotal: 26 },
      { currentCount: 1, totalCount: 3, bytesDone: 2, currentItem: 'árbol' },
      { currentCount: 2, totalCount: 3, bytesDone: 18, currentItem: 'Cielo' },
      { currentCount: 3, totalCount: 3, bytesDone: 26, currentItem: 'Eco' },
      { state: 'done', message: '3 canciones transferidas a iPhone de Ana (2 ya existían). Abre Sorvanta en el iPhone.' },
    ]);
    expect(m.transfer.isTransferring.value).toBe(false);
    expect(m.transfer.transferProgressLabel.value).toBe('Enviando…');
    expect([...m.transfer.deviceLibraryIds.value].sort()).toEqual(['t_beta', 't_zeta']);
  });

  it.each([
    ['three', ['t_arbol', 't_beta', 't_eco'], '3 canciones ya están en iPhone de Ana.', 14],
    ['one', ['t_eco'], '1 canción ya está en iPhone de Ana.', 8],
  ])('with %s selected all on the phone, sends nothing and completes the job', async (_n, ids, text, bytes) => {
    const m = await loadDeviceModules();
    m.convert(FIVE, ids);
    phone.ids = new Set(FIVE.map((t) => t.id));
    await m.transfer.transferToDevice();
    expect(packagesSent()).toEqual([]);
    expect(m.activity.at(-1)).toBe(text);
    expect(onlyJob(phone)).toMatchObject({ state: 'done', message: text, currentCount: ids.length, totalCount: ids.length, bytesDone: bytes, bytesTotal: bytes });
  });

  it('with nothing on the phone prepares every package and says so', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE.slice(0, 2));
    await m.transfer.transferToDevice();
    expect(m.activity[1]).toBe('Preparando 2 paquetes…');
    expect(m.activity.at(-1)).toBe('2 canciones transferidas a iPhone de Ana. Abre Sorvanta en el iPhone.');
  });

  it('names a simulator "simulador"', async () => {
    ({ host, phone } = freshFakeDevices({ id: 'sim-1', name: 'iPhone 15 (Sim)', kind: 'simulator' }));
    const m = await loadDeviceModules();
    m.convert(FIVE.slice(0, 1));
    await m.transfer.transferToDevice();
    expect(m.activity.at(-1)).toBe('1 canciones transferidas a simulador. Abre Sorvanta en el iPhone.');
    expect(host.callsOf('begin_sync_session')[0]).toEqual({ request: { deviceId: 'sim-1', kind: 'simulator', phoneIp: null } });
  });

  it('a cancel stops before the next package and ends the job cancelled', async () => {
    const m = await loadDeviceModules();
    const { run, release } = await runHeldAtFirstDelivery(m, 3);
    await m.transfer.cancelTransfer();
    expect(onlyJob(phone).state).toBe('cancelling');
    release();
    await run;
    expect(packagesSent()).toEqual(['t_arbol']);
    expect(host.callsOf('cleanup_transferred_package')).toHaveLength(1);
    const text = 'Transferencia cancelada (1/3 enviadas a iPhone de Ana).';
    expect(m.activity.at(-1)).toBe(text);
    expect(onlyJob(phone)).toMatchObject({ state: 'cancelled', message: text });
    expect(m.transfer.isTransferring.value).toBe(false);
  });

  it('a pause holds the next package until resumed', async () => {
    const m = await loadDeviceModules();
    const { run, release } = await runHeldAtFirstDelivery(m, 2);
    await m.transfer.pauseTransfer();
    expect([m.transfer.transferPaused.value, onlyJob(phone).state]).toEqual([true, 'paused']);
    release();
    await vi.waitFor(() => expect(host.callsOf('update_job').at(-1)?.request).toMatchObject({ currentCount: 1 }));
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(packagesSent()).toEqual(['t_arbol']);
    await m.transfer.resumeTransfer();
    await run;
    expect(packagesSent()).toEqual(['t_arbol', 't_zeta']);
    expect(onlyJob(phone).state).toBe('done');
  });

  it('a pause that crosses the cancel of a paused transfer does not hold it', async () => {
    const m = await loadDeviceModules();
    const { run, release } = await runHeldAtFirstDelivery(m, 3);
    await m.transfer.pauseTransfer();
    const cancelling = m.transfer.cancelTransfer();
    await m.transfer.pauseTransfer();
    await cancelling;
    release();
    const ended = await Promise.race([run.then(() => 'ended'), new Promise((resolve) => setTimeout(resolve, 2000, 'still waiting'))]);
    expect(ended).toBe('ended');
    expect(packagesSent()).toEqual(['t_arbol']);
    expect(onlyJob(phone)).toMatchObject({ state: 'cancelled', message: 'Transferencia cancelada (1/3 enviadas a iPhone de Ana).' });
  });

  it("the activity centre's pause, resume and cancel of its job reach the run", async () => {
    const m = await loadDeviceModules();
    const jobs = (await import('../stores/jobs')).useJobsStore();
    const { cancelJobControl, pauseJobControl, resumeJobControl } = await import('../app/jobControls');
    const idle = { cancel: async () => {}, pause: async () => {}, resume: async () => {} };
    const parts = {
      jobs,
      isCurrentRun: (j: JobRecord) => jobs.isOwnActiveJob(j),
      conversion: idle,
      transfer: { cancel: m.transfer.cancelTransfer, pause: m.transfer.pauseTransfer, resume: m.transfer.resumeTransfer },
      enrichment: idle,
      importer: idle,
    };
    const { run, release } = await runHeldAtFirstDelivery(m, 3);
    const record = () => jobs.jobs.find((j) => j.jobType === 'sync')!;
    await pauseJobControl(parts, record());
    expect([m.transfer.transferPaused.value, record().state]).toEqual([true, 'paused']);
    await resumeJobControl(parts, record());
    expect([m.transfer.transferPaused.value, record().state]).toEqual([false, 'running']);
    await cancelJobControl(parts, record());
    release();
    await run;
    expect(onlyJob(phone)).toMatchObject({ state: 'cancelled', message: 'Transferencia cancelada (1/3 enviadas a iPhone de Ana).' });
  });

  it('a failed delivery still cleans up its package and fails the run with its text', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE.slice(0, 3));
    const failure = 'USB: Broken pipe (os error 32) · Cable (devicectl): xcrun not found';
    phone.override('sync_session_transfer', ({ packageDir }) =>
      String(packageDir).includes('t_beta') ? Promise.reject(failure) : 'Staging/x',
    );
    await m.transfer.transferToDevice();
    expect(packagesSent()).toEqual(['t_arbol', 't_beta']);
    expect(phone.livePackages.size).toBe(0);
    expect(m.activity.at(-1)).toBe(failure);
    expect(onlyJob(phone)).toMatchObject({ state: 'failed', message: failure, error: failure, currentCount: 1 });
    expect(m.transfer.isTransferring.value).toBe(false);
  });

  it('stops when the chosen phone leaves the list, sending nothing to the one chosen in its place', async () => {
    const m = await loadDeviceModules();
    const { run, release } = await runHeldAtFirstDelivery(m, 3);
    phone.override('list_ios_devices', () => [{ id: 'dev-2', name: 'iPhone de Luis', kind: 'device', platform: 'iOS' }]);
    await m.devices.scanDevices();
    expect(m.devices.selectedDeviceId.value).toBe('dev-2');
    release();
    await run;
    const text = 'La transferencia se detuvo: el dispositivo seleccionado cambió.';
    expect(m.activity.at(-1)).toBe(text);
    expect(onlyJob(phone)).toMatchObject({ state: 'failed', message: text, currentCount: 1 });
    expect(host.callsOf('begin_sync_session').map((a) => (a.request as { deviceId: string }).deviceId)).toEqual(['dev-1']);
    expect(host.callsOf('sync_session_transfer')).toHaveLength(1);
    expect(phone.livePackages.size).toBe(0);
  });

  it('a failed package build fails the run; a clean-up failure does not', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE.slice(0, 3));
    phone.override('cleanup_transferred_package', () => Promise.reject('gone'));
    phone.override('create_sync_package', ({ request }) => {
      const id = (request as { convertedTrack: { id: string } }).convertedTrack.id;
      if (id === 't_zeta') return Promise.reject('Error leyendo /converted/t_zeta.m4a');
      return { packageDir: `/data/packages/pkg_${id}.svtpkg` };
    });
    await m.transfer.transferToDevice();
    expect(host.callsOf('sync_session_transfer')).toHaveLength(2);
    expect(m.activity.at(-1)).toBe('Error leyendo /converted/t_zeta.m4a');
    expect(onlyJob(phone).state).toBe('failed');
  });

  it('without a direct connection fails with the manual-copy hint', async () => {
    phone.transport = MANUAL;
    const m = await loadDeviceModules();
    m.convert(FIVE.slice(0, 1));
    await m.transfer.transferToDevice();
    const text = 'No se pudo conectar automáticamente. Usa “Exportar para copia manual”.';
    expect(m.activity.at(-1)).toBe(text);
    expect(onlyJob(phone)).toMatchObject({ state: 'failed', message: text });
    expect(packagesSent()).toEqual([]);
  });

  it('runs without a job when none can be made; pause and resume then do nothing', async () => {
    const m = await loadDeviceModules();
    phone.override('enqueue_job', () => Promise.reject('registry down'));
    const { run, release } = await runHeldAtFirstDelivery(m, 2);
    await m.transfer.pauseTransfer();
    expect(m.transfer.transferPaused.value).toBe(false);
    release();
    await run;
    expect(packagesSent()).toHaveLength(2);
    expect(host.callsOf('update_job')).toEqual([]);
    expect(host.callsOf('pause_job')).toEqual([]);
  });

  it('does nothing without a selection or a device, and outside the program only says so', async () => {
    const m = await loadDeviceModules();
    m.convert(FIVE, []);
    await m.transfer.transferToDevice();
    m.convert(FIVE);
    delete window.__SORVANTA__;
    await m.transfer.transferToDevice();
    expect(m.activity).toEqual(['La transferencia al iPhone solo funciona en la aplicación de escritorio.']);
    expect(host.callsOf('enqueue_job')).toEqual([]);
  });
});

describe('queryDeviceLibrary', () => {
  it('reads the phone through a new session, and reports any failure with one text', async () => {
    const m = await loadDeviceModules();
    phone.ids = new Set(['a', 'b']);
    await m.transfer.queryDeviceLibrary();
    await m.transfer.queryDeviceLibrary();
    expect(phone.sessionsBegun).toBe(2);
    expect([...m.transfer.deviceLibraryIds.value]).toEqual(['a', 'b']);
    expect(m.activity.at(-1)).toBe('iPhone: 2 canciones en biblioteca (USB).');

    phone.override('sync_session_snapshot', () => Promise.reject('No se pudo consultar la biblioteca del iPhone'));
    await m.transfer.queryDeviceLibrary();
    expect(m.transfer.deviceLibraryIds.value.size).toBe(0);
    expect(m.activity.at(-1)).toBe('No se pudo leer la biblioteca del iPhone (abre Sorvanta primero).');

    phone.transport = MANUAL;
    phone.override('sync_session_snapshot', () => ({ trackIds: ['a'], transport: 'usb', protocolVersion: 2 }));
    await m.transfer.queryDeviceLibrary();
    expect(m.activity.at(-1)).toBe('No se pudo leer la biblioteca del iPhone (abre Sorvanta primero).');
    expect(m.transfer.isQueryingDevice.value).toBe(false);
  });
});

describe('transferMetadataPatch', () => {
  it('sends one patch per selected track with what the record has, and removes each folder', async () => {
    const m = await loadDeviceModules();
    m.convert([
      converted('t_b', 'Bravo', { artist: 'Ana', album: 'Disco', year: 2001, genres: ['rock', 'pop'] }),
      converted('t_a', 'Alfa', { artist: '', album: null }),
    ]);
    m.caches.coverArtCache.t_b = 'data:image/png;base64,BBBB';
    await m.transfer.transferMetadataPatch();
    expect(host.callsOf('transfer_metadata_patch')).toEqual([
      { request: { trackId: 't_a', title: 'Alfa' }, deviceId: 'dev-1', kind: 'device', phoneIp: null },
      {
        request: {
          trackId: 't_b', title: 'Bravo', artist: 'Ana', album: 'Disco', year: 2001, genres: ['rock', 'pop'], artistName: 'Ana',
          coverArtDataUri: 'data:image/png;base64,BBBB', artistThumbDataUri: 'data:image/png;base64,BBBB',
        },
        deviceId: 'dev-1', kind: 'device', phoneIp: null,
      },
    ]);
    expect(host.callsOf('cleanup_transferred_patch')).toEqual([{ patchDir: '/data/patches/patch_t_a' }, { patchDir: '/data/patches/patch_t_b' }]);
    expect(m.activity).toEqual([
      'Preparando 2 actualizaciones de metadata…',
      'Actualizando metadatos de Alfa (1/2)…',
      'Actualizando metadatos de Bravo (2/2)…',
      '2 actualizaciones de metadata enviadas a iPhone de Ana.',
    ]);
    expect(host.callsOf('enqueue_job')).toEqual([]);
  });

  it('stops at the first failure and shows its text', async () => {
    const m = await loadDeviceModules();
    m.convert([converted('t_a', 'Alfa'), converted('t_b', 'Bravo')]);
    phone.override('transfer_metadata_patch', () => Promise.reject('ViridaZariru: 500 Internal Server Error'));
    await m.transfer.transferMetadataPatch();
    expect(host.callsOf('transfer_metadata_patch')).toHaveLength(1);
    expect(m.activity.at(-1)).toBe('ViridaZariru: 500 Internal Server Error');
    expect(m.transfer.isPatchTransferring.value).toBe(false);
  });
});
