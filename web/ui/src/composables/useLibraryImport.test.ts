import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../i18n';
import { useImportStore } from '../stores/import';
import { useLibraryStore } from '../stores/library';
import { useMetadataCacheStore } from '../stores/metadataCache';
import { useTracksStore } from '../stores/tracks';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import type { FolderScanResult, ImportedTrack, TrackWithMetadata } from '../types/library';
import type { JobRecords } from '../app/jobControls';
import { droppedFolderName, useLibraryImport } from './useLibraryImport';

function scanOf(folder: string, names: string[]): FolderScanResult {
  const files = names.map((n) => ({ path: `${folder}/${n}`, fileName: n, extension: 'mp3', fileSizeBytes: 100 }));
  return {
    files,
    folders: files.length ? [{ path: folder, folderName: folder.split('/').pop()!, trackCount: files.length }] : [],
    totalTracks: files.length,
  };
}
function batchOf(paths: string[]): TrackWithMetadata[] {
  return paths.map((path) => ({
    id: `track_${path.split('/').pop()!.replace(/\W/g, '')}`,
    path, fileName: path.split('/').pop()!, extension: 'mp3', fileSizeBytes: 100,
    title: 'T', artist: 'A', album: null, duration: 1, sha256: 'ab',
  }));
}
function importedOf(folder: string, names: string[]): ImportedTrack[] {
  return names.map((n) => ({
    id: `track_${n.replace(/\W/g, '')}`, title: n, artist: 'A', album: null,
    sourcePath: `${folder}/${n}`, fileName: n, extension: 'mp3', fileSizeBytes: 5, sha256: 'cd', duration: 61.5,
  }));
}

// Records every job call; the ids are those the registry would answer.
function recordingJobs(failStart = false) {
  const calls: unknown[][] = [];
  let n = 0;
  const jobs: JobRecords = {
    async startJob(request) {
      calls.push(['start', request]);
      if (failStart) throw 'Trabajo no creado';
      return { id: `job_${++n}` };
    },
    updateJob: async (id, fields) => calls.push(['update', id, fields]),
    completeJob: async (id, message) => calls.push(['complete', id, message]),
    failJob: async (id, failure) => calls.push(['fail', id, failure instanceof Error ? failure.message : failure]),
    markCancelled: async (id, message) => calls.push(['cancelled', id, message]),
  };
  return { jobs, calls };
}

let host: FakeHost;
let activity: string[];

function setup(failStart = false) {
  const { jobs, calls } = recordingJobs(failStart);
  const flows = useLibraryImport({ jobs, setActivity: (text) => activity.push(text) });
  return { flows, calls, tracks: useTracksStore(), importer: useImportStore(), library: useLibraryStore() };
}

beforeAll(() => setLanguage('es'));
beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
  activity = [];
  host = installFakeHost({
    catalog_upsert_source_root: ({ path }) => ({ id: `root_${path}`, path, platform: 'macos', state: 'active', lastScanAt: 1 }),
    scan_audio_folder_with_summary: ({ folderPath }) => {
      const p = String(folderPath);
      if (p.endsWith('.mp3')) throw `${p} is not a directory`;
      if (p.includes('empty')) return scanOf(p, []);
      return scanOf(p, ['a.mp3', 'b.mp3']);
    },
    batch_import_with_fingerprint: ({ paths }) => batchOf(paths as string[]),
    cancel_import: () => null,
  });
});
afterEach(() => {
  delete window.__SORVANTA__;
});

describe('folder import', () => {
  it('registers, scans, and after confirmation imports with its jobs, tabs and texts', async () => {
    const { flows, calls, tracks, importer } = setup();
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    expect(host.log.slice(0, 2)).toEqual(['catalog_upsert_source_root', 'scan_audio_folder_with_summary']);
    expect(flows.isImportOpen.value).toBe(true);
    expect(importer.scanPhase).toBe('done');
    expect(importer.importedFolders).toEqual(['/m/Rock']);
    expect(JSON.parse(localStorage.getItem('svt_imported_folders')!)).toEqual(['/m/Rock']);
    expect(calls).toEqual([
      ['start', { jobType: 'scan', message: 'Escaneando carpeta…', cancellable: false }],
      ['update', 'job_1', { currentCount: 2, totalCount: 2 }],
      ['complete', 'job_1', 'Escaneo completado'],
    ]);

    await flows.startImport();
    expect(calls.slice(3)).toEqual([
      ['start', { jobType: 'parse', totalCount: 2, bytesTotal: 200, message: 'Analizando metadata y huellas…', cancellable: true }],
      ['update', 'job_2', { currentCount: 2, bytesDone: 200 }],
      ['complete', 'job_2', '2 canciones importadas'],
    ]);
    expect(tracks.tracks.map((t) => [t.id, t.sourcePath, t.folderPath, t.folderName])).toEqual([
      ['track_ampp3', '/m/Rock/a.mp3', '/m/Rock', 'Rock'].map((x) => x.replace('ampp3', 'amp3')),
      ['track_bmp3', '/m/Rock/b.mp3', '/m/Rock', 'Rock'],
    ]);
    expect(tracks.folderTabs).toEqual([{ id: '/m/Rock', path: '/m/Rock', name: 'Rock', trackCount: 2 }]);
    expect(tracks.selectedTrackId).toBe('track_amp3');
    expect(activity.at(-1)).toBe('2 canciones importadas.');
    expect(importer.metadataPhase).toBe('done');

    // The same folder again adds nothing and says so with a count of 0.
    await flows.startImport();
    expect(tracks.tracks).toHaveLength(2);
    expect(activity.at(-1)).toBe('0 canciones importadas.');
    expect(calls.at(-1)).toEqual(['complete', 'job_3', '0 canciones importadas']);
  });

  it.each([
    ['a folder without audio', '/m/empty', 'Sin archivos de audio en la carpeta.', ['/m/empty']],
    ['a path that is no folder', '/m/x.mp3', '/m/x.mp3 is not a directory', ['/m/x.mp3']],
  ])('fails its job on %s, closes the dialog and shows the text', async (_, folder, text, registered) => {
    const { flows, calls, importer } = setup();
    host.dialogAnswers.push(folder);
    await flows.selectAudioFolder();
    expect(calls.at(-1)).toEqual(['fail', 'job_1', text]);
    expect(activity).toEqual([text]);
    expect(flows.isImportOpen.value).toBe(false);
    expect(importer.scanPhase).toBe('idle');
    expect(importer.importedFolders).toEqual([]);
    expect(host.callsOf('catalog_upsert_source_root').map((a) => a.path)).toEqual(registered);
  });

  it('ends at a cancelled dialog, and outside the shell only says that it is a preview', async () => {
    const { flows, calls } = setup();
    await flows.selectAudioFolder();
    expect(host.log).toEqual([]);
    delete window.__SORVANTA__;
    await flows.selectAudioFolder();
    await flows.selectAudioFiles();
    expect(activity).toHaveLength(2);
    expect(activity[0]).not.toBe('app.previewWeb');
    expect(calls).toEqual([]);
  });

  it('imports all the same when its job cannot be created', async () => {
    const { flows, tracks } = setup(true);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    await flows.startImport();
    expect(tracks.tracks).toHaveLength(2);
    expect(activity.at(-1)).toBe('2 canciones importadas.');
    expect(warn).toHaveBeenCalled();
  });

  it('subscribes to both progress events before the batch, follows them, and ends both subscriptions', async () => {
    const { flows, importer } = setup();
    const batch = deferred<TrackWithMetadata[]>();
    host.handle('batch_import_with_fingerprint', () => batch.promise);
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    const running = flows.startImport();
    await vi.waitFor(() => expect(host.log).toContain('batch_import_with_fingerprint'));
    const from = host.log.indexOf('listen import-progress-start');
    expect(host.log.slice(from, from + 3)).toEqual([
      'listen import-progress-start', 'listen import-progress', 'batch_import_with_fingerprint',
    ]);
    expect(importer.metadataProgress).toEqual({ current: 0, total: 2 });
    host.emit('import-progress', { current: 1, total: 2, phase: 'metadata' });
    expect(importer.metadataProgress).toEqual({ current: 1, total: 2 });
    batch.resolve(batchOf(['/m/Rock/a.mp3']));
    await running;
    expect(importer.metadataProgress).toEqual({ current: 1, total: 2 });
    expect(host.listeners('import-progress') + host.listeners('import-progress-start')).toBe(0);
  });

  it('moves the job\'s bytes with each progress event, in order, never past the total', async () => {
    const { flows } = setup();
    host.handle('scan_audio_folder_with_summary', () => {
      const scan = scanOf('/m/Rock', ['a.mp3', 'b.mp3', 'c.mp3', 'd.mp3']);
      scan.files.forEach((f, i) => (f.fileSizeBytes = [10, 20, 30, 40][i]));
      return scan;
    });
    const batch = deferred<TrackWithMetadata[]>();
    host.handle('batch_import_with_fingerprint', () => batch.promise);
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    // A registry that answers each update only when the test lets it.
    const { jobs, calls } = recordingJobs();
    const held: (() => void)[] = [];
    const record = jobs.updateJob;
    jobs.updateJob = (id, fields) => new Promise((done) => held.push(() => done(record(id, fields))));
    const release = async () => {
      await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
      held.shift()!();
    };
    const slow = useLibraryImport({ jobs, setActivity: (text) => activity.push(text) });
    const running = slow.startImport();
    await vi.waitFor(() => expect(host.log).toContain('batch_import_with_fingerprint'));
    for (const current of [1, 2, 3]) host.emit('import-progress', { current, total: 4, phase: 'metadata' });
    batch.resolve(batchOf(['a', 'b', 'c', 'd'].map((n) => `/m/Rock/${n}.mp3`)));
    for (let i = 0; i < 3; i += 1) await release();
    await running;
    // 2 of 4 came while 1 was being written and 3 replaced it: only the newest waits.
    expect(calls).toEqual([
      ['start', { jobType: 'parse', totalCount: 4, bytesTotal: 100, message: 'Analizando metadata y huellas…', cancellable: true }],
      ['update', 'job_1', { currentCount: 1, bytesDone: 10 }],
      ['update', 'job_1', { currentCount: 3, bytesDone: 60 }],
      ['update', 'job_1', { currentCount: 4, bytesDone: 100 }],
      ['complete', 'job_1', '4 canciones importadas'],
    ]);
  });

  it('keeps the batch\'s durations and fingerprints; a file without a fingerprint adds no entry', async () => {
    const { flows, tracks } = setup();
    host.handle('batch_import_with_fingerprint', ({ paths }) =>
      batchOf(paths as string[]).map((t, i) => ({
        ...t, duration: [187.25, 0][i], chromaprint: [`AQAAfp${i}`, null][i], fingerprintDuration: [187, null][i],
      })));
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    await flows.startImport();
    expect(tracks.tracks.map((t) => [t.id, t.duration])).toEqual([['track_amp3', 187.25], ['track_bmp3', 0]]);
    expect(useMetadataCacheStore().fingerprintCache).toEqual({ track_amp3: 'AQAAfp0' });
    expect([...useMetadataCacheStore().fingerprintDurations]).toEqual([['track_amp3', 187]]);
  });

  it('cancelled during the batch: the job ends cancelled, the library is unchanged and late events are ignored', async () => {
    const { flows, calls, tracks, importer } = setup();
    const batch = deferred<TrackWithMetadata[]>();
    host.handle('batch_import_with_fingerprint', () => batch.promise);
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    const running = flows.startImport();
    await vi.waitFor(() => expect(host.log).toContain('batch_import_with_fingerprint'));
    flows.closeImportDialog();
    expect(flows.isImportOpen.value).toBe(true);
    await flows.cancelImportDialog();
    expect(host.log).toContain('cancel_import');
    host.emit('import-progress', { current: 2, total: 2, phase: 'metadata' });
    batch.resolve(batchOf(['/m/Rock/a.mp3']));
    await running;
    expect(flows.isImportOpen.value).toBe(false);
    expect(tracks.tracks).toEqual([]);
    expect(importer.metadataProgress).toEqual({ current: 0, total: 0 });
    expect(importer.folderScanResult).toBeNull();
    expect(calls.at(-1)).toEqual(['cancelled', 'job_2', 'Importación cancelada']);
  });

  it('closed the moment the batch is done, while a progress record is still on its way, it still imports', async () => {
    const { flows, tracks, importer } = setup();
    const batch = deferred<TrackWithMetadata[]>();
    host.handle('batch_import_with_fingerprint', () => batch.promise);
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    const { jobs, calls } = recordingJobs();
    const held: (() => void)[] = [];
    const record = jobs.updateJob;
    jobs.updateJob = (id, fields) => new Promise((done) => held.push(() => done(record(id, fields))));
    const slow = useLibraryImport({ jobs, setActivity: (text) => activity.push(text) });
    const running = slow.startImport();
    await vi.waitFor(() => expect(host.log).toContain('batch_import_with_fingerprint'));
    host.emit('import-progress', { current: 1, total: 2, phase: 'metadata' });
    batch.resolve(batchOf(['/m/Rock/a.mp3', '/m/Rock/b.mp3']));
    await vi.waitFor(() => expect(importer.metadataPhase).toBe('done'));
    slow.closeImportDialog();
    // The progress record held, then the final count's.
    held.shift()!();
    await vi.waitFor(() => expect(held.length + calls.filter((c) => c[0] === 'cancelled').length).toBe(1));
    held.shift()?.();
    await running;
    expect(tracks.tracks.map((t) => t.id)).toEqual(['track_amp3', 'track_bmp3']);
    expect(calls.at(-1)).toEqual(['complete', 'job_1', '2 canciones importadas']);
  });

  it('closing after the scan forgets it', async () => {
    const { flows, importer } = setup();
    host.dialogAnswers.push('/m/Rock');
    await flows.selectAudioFolder();
    flows.closeImportDialog();
    expect(flows.isImportOpen.value).toBe(false);
    expect([importer.scanPhase, importer.folderScanResult]).toEqual(['idle', null]);
  });
});

describe('drop import', () => {
  it('offers the first dropped folder with audio, ignoring files and later folders', async () => {
    const { flows, importer, calls } = setup();
    await flows.handleDrop(['/m/song.mp3', '/m/Second', '/m/Third']);
    expect(host.callsOf('scan_audio_folder_with_summary').map((a) => a.folderPath)).toEqual(['/m/song.mp3', '/m/Second']);
    expect(host.callsOf('catalog_upsert_source_root')).toEqual([{ path: '/m/Second' }]);
    expect(importer.folderScanResult?.totalTracks).toBe(2);
    expect(importer.importedFolders).toEqual(['/m/Second']);
    expect(flows.isImportOpen.value).toBe(true);
    expect(activity).toEqual(['2 archivos encontrados en Second. Haz clic en Importar para agregarlos.']);
    expect(calls).toEqual([]);
  });

  it.each([
    [['/m/a.mp3', '/m/b.mp3'], ['No se encontraron carpetas con archivos de audio.']],
    [[], []],
    [['', '/m/Rock'], []],
  ])('dropping %j says %j', async (paths, said) => {
    const { flows } = setup();
    await flows.handleDrop(paths);
    expect(activity).toEqual(said);
    expect(flows.isImportOpen.value).toBe(false);
  });

  it.each([
    ['/m/Rock', 'Rock'],
    ['Rock', 'Rock'],
    ['/m/Rock/', '/m/Rock/'],
    ['C:\\Music\\Rock\\', 'C:\\Music\\Rock\\'],
    ['C:\\Music\\Rock/', 'Rock/'],
    ['C:\\Music\\Rock', 'C:\\Music\\Rock'],
  ])('names the dropped folder %s as %j', (path, name) => {
    expect(droppedFolderName(path)).toBe(name);
  });
});

describe('files import and rescan', () => {
  it('registers each distinct parent folder one after another, imports and makes tabs', async () => {
    const { flows, calls, tracks } = setup();
    host.handle('import_audio_files', ({ paths }) =>
      (paths as string[]).map((p) => importedOf(p.slice(0, p.lastIndexOf('/')), [p.slice(p.lastIndexOf('/') + 1)])[0]));
    host.dialogAnswers.push(['/m/x/one.mp3', '/m/y/two.flac', '/m/x/three.mp3']);
    await flows.selectAudioFiles();
    expect(host.dialogOptions[0]).toMatchObject({ multiple: true, filters: [{ name: 'Audio' }] });
    expect(host.log.slice(0, 3)).toEqual(['catalog_upsert_source_root', 'catalog_upsert_source_root', 'import_audio_files']);
    expect(host.callsOf('catalog_upsert_source_root')).toEqual([{ path: '/m/x' }, { path: '/m/y' }]);
    expect(tracks.folderTabs.map((t) => [t.path, t.name, t.trackCount])).toEqual([['/m/x', 'x', 2], ['/m/y', 'y', 1]]);
    expect(tracks.tracks.map((t) => t.duration)).toEqual([61.5, 61.5, 61.5]);
    expect(activity).toEqual(['3 canciones importadas y listas para convertir.']);
    expect(calls).toEqual([
      ['start', { jobType: 'parse', totalCount: 3, message: 'Importando archivos…', cancellable: false }],
      ['update', 'job_1', { currentCount: 3 }],
      ['complete', 'job_1', '3 canciones importadas y listas para convertir.'],
    ]);
    expect(useImportStore().importedFolders).toEqual([]);
  });

  it('adds nothing when the native import fails', async () => {
    const { flows, calls, tracks } = setup();
    host.handle('import_audio_files', () => {
      throw '/m/x/bad.mp3 is not a file';
    });
    host.dialogAnswers.push('/m/x/bad.mp3');
    await flows.selectAudioFiles();
    expect(tracks.tracks).toEqual([]);
    expect(calls.at(-1)).toEqual(['fail', 'job_1', '/m/x/bad.mp3 is not a file']);
    expect(activity).toEqual(['/m/x/bad.mp3 is not a file']);
  });

  it('rescans the remembered folders in order and stops at the first failure, keeping what came before', async () => {
    const { flows, calls, tracks, importer } = setup();
    for (const f of ['/r/one', '/r/two', '/r/three']) importer.rememberImportedFolder(f);
    tracks.addTracks([{ ...importedOf('/r/one', ['old.mp3'])[0], folderPath: '/r/one', folderName: 'one' }]);
    host.handle('import_audio_folder', ({ folderPath }) => {
      if (folderPath === '/r/two') throw '/r/two is not a directory';
      return importedOf(String(folderPath), ['old.mp3', 'new.mp3']);
    });
    const running = flows.rescanFolders();
    expect(flows.rescanning.value).toBe(true);
    await running;
    expect(activity).toEqual(['Rescaneando 3 carpetas…', '/r/two is not a directory']);
    expect(host.callsOf('import_audio_folder').map((a) => a.folderPath)).toEqual(['/r/one', '/r/two']);
    expect(tracks.tracks.map((t) => t.id)).toEqual(['track_oldmp3', 'track_newmp3']);
    expect(calls).toEqual([
      ['start', { jobType: 'scan', totalCount: 3, message: 'Reescaneando carpetas…', cancellable: false }],
      ['update', 'job_1', { currentCount: 1, currentItem: '/r/one' }],
      ['fail', 'job_1', '/r/two is not a directory'],
    ]);
    expect(flows.rescanning.value).toBe(false);
  });

  it('reports a rescan without new songs', async () => {
    const { flows, calls, importer } = setup();
    importer.rememberImportedFolder('/r/one');
    host.handle('import_audio_folder', () => []);
    await flows.rescanFolders();
    expect(activity).toEqual(['Rescaneando 1 carpeta…', 'Sin canciones nuevas.']);
    expect(calls.at(-1)).toEqual(['complete', 'job_1', '0 canciones nuevas']);
  });
});
