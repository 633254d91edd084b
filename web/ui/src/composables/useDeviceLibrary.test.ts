import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, type FakeHost } from '../testing/fakeHost';
import { converted, freshFakeDevices, loadDeviceModules, type FakePhone } from '../testing/fakeDevices';

let host: FakeHost;
let phone: FakePhone;

beforeEach(() => {
  ({ host, phone } = freshFakeDevices());
  phone.tracks = [
    { id: 't1', title: 'Uno', artist: 'A' },
    { id: 't 2/x', title: 'Dos', artist: 'B' },
  ];
});
afterEach(() => void delete window.__SORVANTA__);

describe('the phone library', () => {
  it('loads on request and keeps the list when a later load fails', async () => {
    const m = await loadDeviceModules();
    expect(host.callsOf('get_device_library')).toEqual([]);
    const held = deferred<unknown>();
    phone.override('get_device_library', () => held.promise);
    const loading = m.deviceLibrary.loadDeviceLibrary();
    expect(m.deviceLibrary.isLoadingDeviceTracks.value).toBe(true);
    held.resolve(phone.tracks);
    await loading;
    expect(m.deviceLibrary.deviceTracks.value.map((t) => t.id)).toEqual(['t1', 't 2/x']);
    expect(m.deviceLibrary.isLoadingDeviceTracks.value).toBe(false);

    phone.override('get_device_library', () => Promise.reject('JSON inválido: missing field `title` at line 1 column 20'));
    await m.deviceLibrary.loadDeviceLibrary();
    expect(m.deviceLibrary.deviceLibraryError.value).toBe('JSON inválido: missing field `title` at line 1 column 20');
    expect(m.deviceLibrary.deviceTracks.value).toHaveLength(2);
  });

  it('deletes one track, lists again, and shows a failure without losing the list', async () => {
    const m = await loadDeviceModules();
    await m.deviceLibrary.loadDeviceLibrary();
    const held = deferred<null>();
    phone.override('delete_device_track', ({ trackId }) =>
      held.promise.then(() => {
        phone.tracks = phone.tracks.filter((t) => t.id !== trackId);
        return null;
      }),
    );
    const deleting = m.deviceLibrary.deleteDeviceTrack('t 2/x');
    expect(m.deviceLibrary.isDeletingTrack.value).toBe('t 2/x');
    held.resolve(null);
    await deleting;
    expect(host.callsOf('delete_device_track')).toEqual([{ kind: 'device', phoneIp: null, trackId: 't 2/x' }]);
    expect(m.deviceLibrary.deviceTracks.value.map((t) => t.id)).toEqual(['t1']);
    expect(m.deviceLibrary.isDeletingTrack.value).toBeNull();

    phone.override('delete_device_track', () => Promise.reject('ViridaZariru no disponible'));
    await m.deviceLibrary.deleteDeviceTrack('t1');
    expect(m.deviceLibrary.deviceLibraryError.value).toBe('ViridaZariru no disponible');
    expect(m.deviceLibrary.deviceTracks.value.map((t) => t.id)).toEqual(['t1']);
    expect(host.callsOf('get_device_library')).toHaveLength(2);
  });

  it('does nothing outside the program or without a device', async () => {
    const m = await loadDeviceModules();
    m.devices.devices.value = [];
    m.devices.selectedDeviceId.value = null;
    await m.deviceLibrary.loadDeviceLibrary();
    await m.deviceLibrary.deleteDeviceTrack('t1');
    expect(host.callsOf('get_device_library')).toEqual([]);
    expect(host.callsOf('delete_device_track')).toEqual([]);
  });
});

describe('deleteTracksFromDevice', () => {
  it('sends the selected ids in one command and empties the selection', async () => {
    phone.settings.phone_ip = '127.0.0.9';
    const m = await loadDeviceModules();
    m.convert([converted('t_b', 'B'), converted('t_a', 'A')]);
    await m.deviceDelete.deleteTracksFromDevice();
    expect(host.callsOf('transfer_delete_command')).toEqual([
      { request: { trackIds: ['t_b', 't_a'] }, deviceId: 'dev-1', kind: 'device', phoneIp: '127.0.0.9' },
    ]);
    expect(m.conversion.selectedConvertedIds.value).toEqual([]);
    expect(m.deviceDelete.isDeleting.value).toBe(false);
    await m.deviceDelete.deleteTracksFromDevice();
    expect(host.callsOf('transfer_delete_command')).toHaveLength(1);
  });

  it('logs a failure, keeps the selection and passes the failure on', async () => {
    const m = await loadDeviceModules();
    m.convert([converted('t_a', 'A')]);
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    phone.override('transfer_delete_command', () => Promise.reject('WiFi (Bonjour) 127.0.0.5: Connection refused'));
    await expect(m.deviceDelete.deleteTracksFromDevice()).rejects.toBe('WiFi (Bonjour) 127.0.0.5: Connection refused');
    expect(log).toHaveBeenCalledWith('Error deleting tracks:', 'WiFi (Bonjour) 127.0.0.5: Connection refused');
    expect(m.conversion.selectedConvertedIds.value).toEqual(['t_a']);
    expect(m.deviceDelete.isDeleting.value).toBe(false);
  });
});
