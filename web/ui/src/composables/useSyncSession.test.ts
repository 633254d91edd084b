import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../testing/fakeHost';
import { converted, freshFakeDevices, loadDeviceModules, MANUAL, WIFI, type FakePhone } from '../testing/fakeDevices';
import { computeSyncPlan } from './useSyncSession';

let host: FakeHost;
let phone: FakePhone;

beforeEach(() => void ({ host, phone } = freshFakeDevices()));
afterEach(() => void delete window.__SORVANTA__);

describe('sync plan', () => {
  const tracks = [
    { id: 'a', fileSizeBytes: 100 },
    { id: 'b', fileSizeBytes: 20 },
    { id: 'c', fileSizeBytes: 3 },
    { id: 'd', fileSizeBytes: 4000 },
  ];
  it.each([
    ['nothing selected', [], ['a'], { sendCount: 0, unchangedCount: 0, bytesToSend: 0 }],
    ['no snapshot: everything selected is sent', ['a', 'c'], [], { sendCount: 2, unchangedCount: 0, bytesToSend: 103 }],
    ['phone holds some', ['a', 'b', 'c', 'd'], ['b', 'd', 'zz'], { sendCount: 2, unchangedCount: 2, bytesToSend: 103 }],
    ['phone holds all', ['b', 'd'], ['d', 'b'], { sendCount: 0, unchangedCount: 2, bytesToSend: 0 }],
    ['a selected id without a record counts for nothing', ['x', 'a'], [], { sendCount: 1, unchangedCount: 0, bytesToSend: 100 }],
  ])('%s', (_name, selected, onPhone, expected) => {
    expect(computeSyncPlan(tracks, selected, onPhone)).toEqual({ ...expected, metadataCount: 0, playlistCount: 0 });
  });

  it('counts a large library against a large phone in one pass', () => {
    const many = Array.from({ length: 50_000 }, (_, i) => ({ id: `track_${i}`, fileSizeBytes: 2 }));
    const onPhone = many.filter((_, i) => i % 2 === 0).map((t) => t.id);
    const plan = computeSyncPlan(many, many.map((t) => t.id), onPhone);
    expect(plan).toEqual({ sendCount: 25_000, unchangedCount: 25_000, bytesToSend: 50_000, metadataCount: 0, playlistCount: 0 });
  });

  it('follows the selection and the snapshot of the session', async () => {
    const m = await loadDeviceModules();
    m.convert([converted('t1', 'A', { fileSizeBytes: 10 }), converted('t2', 'B', { fileSizeBytes: 5 })]);
    expect(m.sync.plan.value).toMatchObject({ sendCount: 2, unchangedCount: 0, bytesToSend: 15 });
    phone.ids.add('t1');
    await m.sync.beginSession(true);
    expect(m.sync.plan.value).toMatchObject({ sendCount: 1, unchangedCount: 1, bytesToSend: 5 });
    m.conversion.selectedConvertedIds.value = ['t1'];
    expect(m.sync.plan.value).toMatchObject({ sendCount: 0, unchangedCount: 1, bytesToSend: 0 });
  });
});

describe('beginSession', () => {
  it('outside the program is an error, and without a device a manual copy', async () => {
    const m = await loadDeviceModules();
    m.devices.devices.value = [];
    m.devices.selectedDeviceId.value = null;
    expect(await m.sync.beginSession(false)).toBeNull();
    expect([m.sync.state.value, m.sync.errorMessage.value]).toEqual(['manual', 'No se detectó un iPhone. Puedes usar la copia manual.']);
    delete window.__SORVANTA__;
    expect(await m.sync.beginSession(true)).toBeNull();
    expect([m.sync.state.value, m.sync.errorMessage.value]).toEqual([
      'error',
      'La sincronización directa solo está disponible en la aplicación de escritorio.',
    ]);
    expect(host.callsOf('begin_sync_session')).toEqual([]);
  });

  it('reuses a connected session unless forced; a forced one closes the old first and reads the library', async () => {
    const m = await loadDeviceModules();
    phone.ids.add('t9');
    const first = await m.sync.beginSession(false);
    expect(first?.id).toBe('sync_1_1');
    expect(m.sync.state.value).toBe('connected');
    expect(m.sync.snapshot.value?.trackIds).toEqual(['t9']);
    expect(m.sync.transportLabel.value).toBe('USB');
    expect(await m.sync.beginSession(false)).toBe(first);
    expect(phone.sessionsBegun).toBe(1);

    host.log.length = 0;
    const second = await m.sync.beginSession(true);
    expect(second?.id).toBe('sync_1_2');
    expect(host.log).toEqual(['close_sync_session', 'begin_sync_session', 'sync_session_snapshot']);
    expect(host.callsOf('close_sync_session')).toEqual([{ sessionId: 'sync_1_1' }]);
    expect(host.callsOf('begin_sync_session').at(-1)).toEqual({ request: { deviceId: 'dev-1', kind: 'device', phoneIp: null } });
  });

  it('a manual session is reused too, reads no snapshot and refuses packages', async () => {
    phone.transport = MANUAL;
    const m = await loadDeviceModules();
    await m.sync.beginSession(false);
    expect([m.sync.state.value, m.sync.transportLabel.value]).toEqual(['manual', 'Copia manual']);
    expect(await m.sync.refreshSnapshot()).toBeNull();
    await expect(m.sync.transferPackage('/data/packages/pkg_t1.svtpkg')).rejects.toThrow(
      'No hay conexión directa. Exporta un paquete para copia manual.',
    );
    expect(phone.sessionsBegun).toBe(1);
    expect(host.callsOf('sync_session_snapshot')).toEqual([]);
    expect(host.callsOf('sync_session_transfer')).toEqual([]);
  });

  it('a failed begin is an error state with its text; a failed snapshot keeps the state', async () => {
    const m = await loadDeviceModules();
    phone.override('begin_sync_session', () => Promise.reject('discovery exploded'));
    expect(await m.sync.beginSession(true)).toBeNull();
    expect([m.sync.state.value, m.sync.errorMessage.value]).toEqual(['error', 'discovery exploded']);

    phone.override('begin_sync_session', (args) => ({ id: 'sync_9_9', deviceId: (args.request as { deviceId: string }).deviceId, state: 'connected', selectedTransport: WIFI, candidates: [WIFI], createdAt: 1 }));
    phone.override('sync_session_snapshot', () => Promise.reject('No se pudo consultar la biblioteca del iPhone'));
    expect((await m.sync.beginSession(false))?.id).toBe('sync_9_9');
    expect([m.sync.state.value, m.sync.errorMessage.value]).toEqual(['connected', 'No se pudo consultar la biblioteca del iPhone']);
    expect(m.sync.snapshot.value).toBeNull();
  });

  it('closeSession forgets the session and its snapshot; a failed close is ignored', async () => {
    const m = await loadDeviceModules();
    await m.sync.beginSession(false);
    phone.override('close_sync_session', () => Promise.reject('La sesión de sincronización ya no existe'));
    await m.sync.closeSession();
    expect([m.sync.session.value, m.sync.snapshot.value, m.sync.state.value, m.sync.errorMessage.value]).toEqual([null, null, 'idle', '']);
    await m.sync.closeSession();
    expect(host.callsOf('close_sync_session')).toHaveLength(1);
  });
});

describe('the phone address', () => {
  it('is the remembered address ahead of the setting, except for delete commands', async () => {
    phone.settings.phone_ip = '127.0.0.9';
    const m = await loadDeviceModules();
    m.convert([converted('t1', 'Uno')]);
    phone.transport = WIFI;
    await m.sync.beginSession(true);
    expect(host.callsOf('begin_sync_session')[0]).toEqual({ request: { deviceId: 'dev-1', kind: 'device', phoneIp: '127.0.0.9' } });
    expect(m.sync.rememberedBridgeAddress.value).toBe('127.0.0.7');

    // A later session without an address keeps the remembered one.
    phone.transport = { ...WIFI, kind: 'usb', label: 'USB', address: null };
    await m.sync.beginSession(true);
    await m.transfer.transferMetadataPatch();
    await m.deviceLibrary.loadDeviceLibrary();
    await m.deviceDelete.deleteTracksFromDevice();
    expect(m.sync.rememberedBridgeAddress.value).toBe('127.0.0.7');
    expect(host.callsOf('begin_sync_session')[1].request).toMatchObject({ phoneIp: '127.0.0.7' });
    expect(host.callsOf('transfer_metadata_patch')[0]).toMatchObject({ deviceId: 'dev-1', kind: 'device', phoneIp: '127.0.0.7' });
    expect(host.callsOf('get_device_library')).toEqual([{ kind: 'device', phoneIp: '127.0.0.7' }]);
    expect(host.callsOf('transfer_delete_command')).toEqual([
      { request: { trackIds: ['t1'] }, deviceId: 'dev-1', kind: 'device', phoneIp: '127.0.0.9' },
    ]);
  });

  it('is null with neither a remembered address nor a setting', async () => {
    phone.settings.phone_ip = '  ';
    const m = await loadDeviceModules();
    m.convert([converted('t1', 'Uno')]);
    await m.sync.beginSession(true);
    await m.deviceDelete.deleteTracksFromDevice();
    expect(host.callsOf('begin_sync_session')[0].request).toMatchObject({ phoneIp: null });
    expect(host.callsOf('transfer_delete_command')[0]).toMatchObject({ phoneIp: null });
  });
});
