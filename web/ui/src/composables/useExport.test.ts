import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../testing/fakeHost';
import { converted, freshFakeDevices, loadDeviceModules, type FakePhone } from '../testing/fakeDevices';

let host: FakeHost;
let phone: FakePhone;

beforeEach(() => {
  ({ host, phone } = freshFakeDevices());
  host.handle('create_manual_export', ({ request }) => ({
    outputPath: `${(request as { destinationDirectory: string }).destinationDirectory}/Sorvanta-1700000000.svtexport`,
    trackCount: (request as { tracks: unknown[] }).tracks.length,
    totalBytes: 3000,
  }));
  host.handle('export_compatible_tracks', ({ destinationDirectory, tracks }) => ({
    outputPath: `${destinationDirectory}/Sorvanta Compatible 1700000000`,
    trackCount: (tracks as unknown[]).length,
    totalBytes: 1234,
  }));
});
afterEach(() => void delete window.__SORVANTA__);

const RECORDS = [converted('t_z', 'Zeta', { fileSizeBytes: 10 }), converted('t_a', 'Alfa', { fileSizeBytes: 5 }), converted('t_m', 'Medio')];

describe('export', () => {
  it('a package holds the selected records in list order and every playlist, mirrored as a job', async () => {
    phone.settings.output_directory = '/home/u/Export';
    const m = await loadDeviceModules();
    m.convert(RECORDS, ['t_a', 't_z']);
    m.playlists.playlists.value = [{ id: 'pl_1', name: 'Viaje', trackIds: ['t_a', 'gone'] }];
    await m.exporter.exportManualPackage();
    expect(host.callsOf('create_manual_export')).toEqual([
      {
        request: {
          destinationDirectory: '/home/u/Export',
          tracks: JSON.parse(JSON.stringify([RECORDS[0], RECORDS[1]])),
          playlists: [{ id: 'pl_1', name: 'Viaje', trackIds: ['t_a', 'gone'] }],
        },
      },
    ]);
    const text = '2 canciones exportadas en /home/u/Export/Sorvanta-1700000000.svtexport';
    expect(m.activity).toEqual([text]);
    expect(host.callsOf('enqueue_job')).toEqual([
      { request: { jobType: 'export', totalCount: 2, bytesTotal: 15, message: 'Creando paquete Sorvanta…', cancellable: false } },
    ]);
    expect([...phone.jobs.values()][0]).toMatchObject({ state: 'done', message: text, currentCount: 2, bytesDone: 3000 });
    expect(m.exporter.isExporting.value).toBe(false);
  });

  it('compatible tracks go to their own command; a failure fails the job and shows its text', async () => {
    phone.settings.output_directory = '/home/u/Export';
    const m = await loadDeviceModules();
    m.convert(RECORDS, ['t_m']);
    await m.exporter.exportCompatibleTracks();
    expect(host.callsOf('export_compatible_tracks')).toEqual([
      { destinationDirectory: '/home/u/Export', tracks: JSON.parse(JSON.stringify([RECORDS[2]])) },
    ]);
    expect(host.callsOf('enqueue_job')[0].request).toMatchObject({ message: 'Copiando canciones compatibles…' });
    expect(m.activity.at(-1)).toBe('1 canciones exportadas en /home/u/Export/Sorvanta Compatible 1700000000');

    host.handle('export_compatible_tracks', () => Promise.reject('La carpeta de destino no existe'));
    await m.exporter.exportCompatibleTracks();
    expect(m.activity.at(-1)).toBe('La carpeta de destino no existe');
    expect([...phone.jobs.values()].at(-1)).toMatchObject({ state: 'failed', error: 'La carpeta de destino no existe' });
  });

  it('with no output folder asks for one; a dismissed picker ends silently, a chosen folder is used', async () => {
    const m = await loadDeviceModules();
    m.convert(RECORDS);
    host.dialogAnswers.push(null);
    await m.exporter.exportManualPackage();
    expect(host.dialogOptions).toEqual([{ directory: true, multiple: false }]);
    expect(m.activity).toEqual([]);
    expect(host.callsOf('create_manual_export')).toEqual([]);
    expect(host.callsOf('enqueue_job')).toEqual([]);

    host.dialogAnswers.push('/home/u/Picked');
    await m.exporter.exportManualPackage();
    expect(host.callsOf('create_manual_export')[0].request).toMatchObject({ destinationDirectory: '/home/u/Picked' });
  });

  it('with nothing selected asks for a selection', async () => {
    const m = await loadDeviceModules();
    m.convert(RECORDS, []);
    await m.exporter.exportCompatibleTracks();
    expect(m.activity).toEqual(['Selecciona al menos una canción convertida.']);
    expect(host.dialogOptions).toEqual([]);
  });
});
