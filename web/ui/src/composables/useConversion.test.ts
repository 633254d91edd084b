import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { converted as convertedRecord } from '../testing/fakeDevices';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import { addJobRegistry } from '../testing/fakeRegistry';
import { job, track } from '../testing/fixtures';
import type { ConvertedTrack, LibraryTrack } from '../types/library';
import type { JobRecord } from '../types/records';

let host: FakeHost;
let jobRows: Map<string, JobRecord>;
let appSettings: Record<string, string>;
let confirm: ReturnType<typeof vi.fn<(message?: string) => boolean>>;

// Each test gets the page's modules afresh, so the module singletons start clean.
async function load(tracks: LibraryTrack[] = []) {
  vi.resetModules();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  await (await import('../i18n')).setLanguage('es');
  const module = await import('./useConversion');
  const tracksStore = (await import('../stores/tracks')).useTracksStore();
  const caches = (await import('../stores/metadataCache')).useMetadataCacheStore();
  const settings = (await import('./useSettings')).useSettings();
  tracksStore.replaceTracks(tracks);
  tracksStore.clearTrackSelection();
  const conversion = module.useConversion();
  await settle();
  return { module, conversion, tracksStore, caches, settings };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A converted record at a path of its own.
function converted(id: string, fields: Partial<ConvertedTrack> = {}): ConvertedTrack {
  return convertedRecord(id, `Title ${id}`, {
    sourcePath: `/m/a/${id}.mp3`,
    outputPath: `/out/${id}.m4a`,
    fileName: `${id}.m4a`,
    fileSizeBytes: 512,
    sha256: `${id}-hash`,
    ...fields,
  });
}

/** A converter whose calls answer when the test says; it records how many were open at once. */
function manualConverter() {
  const open: { args: Record<string, unknown>; done: ReturnType<typeof deferred> }[] = [];
  let running = 0;
  let most = 0;
  host.handle('convert_audio_file', (args) => {
    const done = deferred();
    open.push({ args, done });
    running += 1;
    most = Math.max(most, running);
    return done.promise.finally(() => (running -= 1));
  });
  const requestOf = (i: number) => open[i].args.request as Record<string, unknown>;
  return {
    open,
    most: () => most,
    requestOf,
    answer(i: number, fields: Partial<ConvertedTrack> = {}) {
      const request = requestOf(i);
      const id = String(request.sourcePath).replace(/^.*\/(.*)\.mp3$/, '$1');
      open[i].done.resolve(converted(id, { title: String(request.title), ...fields }));
    },
    fail(i: number, text = 'ffmpeg failed') {
      open[i].done.reject(text);
    },
  };
}

/** A converter that answers every call after a turn of the event loop. */
function autoConverter(fail: (id: string) => boolean = () => false) {
  let running = 0;
  let most = 0;
  host.handle('convert_audio_file', async (args) => {
    running += 1;
    most = Math.max(most, running);
    await settle();
    running -= 1;
    const request = args.request as Record<string, unknown>;
    const id = String(request.sourcePath).replace(/^.*\/(.*)\.mp3$/, '$1');
    if (fail(id)) throw `Conversion failed for ${id}`;
    return converted(id, { fileSizeBytes: 1024 });
  });
  return { most: () => most };
}

function setHardwareThreads(count: number | undefined): void {
  Object.defineProperty(navigator, 'hardwareConcurrency', { configurable: true, get: () => count });
}

const lastJob = () => [...jobRows.values()].pop()!;
const tracksNamed = (...ids: string[]) => ids.map((id) => track(id, { fileSizeBytes: 2048 }));

beforeEach(() => {
  localStorage.clear();
  appSettings = {};
  host = installFakeHost({
    get_app_setting: ({ key }) => appSettings[String(key)] ?? null,
    set_app_setting: () => null,
    get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    catalog_upsert_artifact: () => null,
    catalog_delete_artifacts: ({ paths }) => (paths as string[]).length,
    cancel_conversion: () => null,
  });
  jobRows = addJobRegistry(host);
  setHardwareThreads(8);
  confirm = vi.fn(() => true);
  vi.stubGlobal('confirm', confirm);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.__SORVANTA__;
  delete (navigator as unknown as Record<string, unknown>).hardwareConcurrency;
});

describe('the worker pool', () => {
  it.each([
    // queued, setting, hardware threads reported, workers
    [2, 8, 12, 2],
    [20, 8, 4, 4],
    [20, 8, undefined, 4],
    [20, 8, 0, 4],
    [10, 0, 3, 3],
    [10, 1, 8, 1],
    [10, 6, 16, 6],
    [3, 8, 1, 1],
  ])('%i queued, setting %i, %s hardware threads: %i conversions at once', async (queued, setting, hw, workers) => {
    setHardwareThreads(hw);
    const ids = Array.from({ length: queued }, (_, i) => `t${i}`);
    const { conversion, settings } = await load(tracksNamed(...ids));
    settings.conversionConcurrency.value = setting;
    const converter = autoConverter();
    conversion.conversionQueueIds.value = ids;
    await conversion.convertQueue();
    expect(converter.most()).toBe(workers);
    expect(host.callsOf('convert_audio_file')).toHaveLength(queued);
    expect(conversion.convertedTracks.value).toHaveLength(queued);
    expect(conversion.conversionQueueIds.value).toEqual([]);
    expect(conversion.activityMessage.value).toBe(`${queued} canciones convertidas (${(queued).toFixed(1)} KB).`);
  });
});

describe('a batch', () => {
  it('sends each track with the settings, the cover and the preset, records it, and mirrors the batch as a job', async () => {
    const list = [
      track('a', { album: 'Disco', year: 1999, genres: ['rock', 'pop'], fileSizeBytes: 1000 }),
      track('b', { album: null, genre: 'jazz', fileSizeBytes: 2000 }),
      track('c', { fileSizeBytes: 3000 }),
    ];
    appSettings = { output_directory: '/music/out', output_structure: 'flat', conversion_concurrency: '1' };
    const { conversion, caches, tracksStore } = await load(list);
    caches.coverArtCache.a = 'data:image/jpeg;base64,AAAA';
    caches.coverArtCache.b = '';
    const converter = manualConverter();
    tracksStore.selectAllTracks();
    conversion.addSelectionToQueue();
    expect(conversion.activityMessage.value).toBe('3 canciones añadidas a la cola.');

    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    expect(conversion.isConverting.value).toBe(true);
    expect(conversion.conversionProgressLabel.value).toBe('0/3');
    expect(lastJob()).toMatchObject({
      jobType: 'convert',
      state: 'running',
      totalCount: 3,
      bytesTotal: 6000,
      message: 'Convirtiendo 3 canciones…',
      cancellable: true,
      pausable: true,
    });
    expect(conversion.activityMessage.value).toBe('Convirtiendo 3 canciones...');
    expect(converter.requestOf(0)).toEqual({
      sourcePath: '/m/a/a.mp3',
      title: 'Title a',
      artist: 'Artist',
      presetId: 'aac-lc-128',
      outputDirectory: '/music/out',
      outputStructure: 'flat',
      album: 'Disco',
      year: 1999,
      genres: ['rock', 'pop'],
      coverArtDataUri: 'data:image/jpeg;base64,AAAA',
    });

    converter.answer(0, { fileSizeBytes: 700 });
    await vi.waitFor(() => expect(converter.open).toHaveLength(2));
    expect(conversion.activityMessage.value).toBe('Convirtiendo 1/3...');
    expect(conversion.conversionIndex.value).toBe(1);
    // The job counts the sources' bytes, as its total does.
    expect(lastJob()).toMatchObject({ currentCount: 1, bytesDone: 1000, currentItem: 'Title a' });
    expect(converter.requestOf(1)).toMatchObject({ album: null, year: null, genres: ['jazz'], coverArtDataUri: null });
    expect(host.callsOf('catalog_upsert_artifact')).toEqual([
      {
        artifact: {
          id: 'a_aac-lc-128',
          trackUuid: 'a',
          presetId: 'aac-lc-128',
          outputPath: '/out/a.m4a',
          contentHash: 'a-hash',
          sizeBytes: 700,
          state: 'done',
        },
      },
    ]);

    converter.answer(1, { fileSizeBytes: 300 });
    await vi.waitFor(() => expect(converter.open).toHaveLength(3));
    expect(converter.requestOf(2)).toMatchObject({ genres: [], coverArtDataUri: null });
    converter.answer(2, { fileSizeBytes: 1048576 });
    await run;

    const text = '3 canciones convertidas (1.0 MB).';
    expect(conversion.activityMessage.value).toBe(text);
    // An output larger than its source never takes the done bytes past the total.
    expect(lastJob()).toMatchObject({ state: 'done', message: text, currentCount: 3, bytesDone: 6000, bytesTotal: 6000 });
    expect(conversion.isConverting.value).toBe(false);
    expect(conversion.conversionProgressLabel.value).toBe('');
    expect(conversion.conversionQueueIds.value).toEqual([]);
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['a', 'b', 'c']);
    expect(conversion.selectedConvertedIds.value).toEqual(['a', 'b', 'c']);
    expect(conversion.convertedTotalSize.value).toBe(1049576);
    await nextTick();
    expect(JSON.parse(localStorage.getItem('svt_converted_tracks')!)).toEqual(conversion.convertedTracks.value);
  });

  it('keeps failed tracks and tracks queued meanwhile, and counts the failures', async () => {
    const { conversion } = await load(tracksNamed('a', 'b', 'c', 'd', 'e'));
    let late = false;
    autoConverter((id) => {
      if (!late) {
        late = true;
        conversion.conversionQueueIds.value = [...conversion.conversionQueueIds.value, 'e'];
      }
      return id === 'c';
    });
    conversion.conversionQueueIds.value = ['a', 'b', 'c', 'd'];
    await conversion.convertQueue();
    const text = '3 convertidas (3.0 KB). 1 con error.';
    expect(conversion.activityMessage.value).toBe(text);
    // The failed track's source is not counted as converted.
    expect(lastJob()).toMatchObject({ state: 'done', message: text, currentCount: 4, bytesDone: 3 * 2048, bytesTotal: 4 * 2048 });
    expect(conversion.conversionQueueIds.value).toEqual(['c', 'e']);
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['a', 'b', 'd']);
  });

  it('replaces a track converted again with another preset, keeping both artifacts', async () => {
    const { conversion } = await load(tracksNamed('a', 'b'));
    autoConverter();
    conversion.convertedTracks.value = [converted('b')];
    conversion.conversionQueueIds.value = ['a'];
    await conversion.convertQueue();
    conversion.selectedPresetId.value = 'flac';
    conversion.conversionQueueIds.value = ['a'];
    await conversion.convertQueue();
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['b', 'a']);
    expect(host.callsOf('catalog_upsert_artifact').map((c) => (c.artifact as { id: string }).id)).toEqual([
      'a_aac-lc-128',
      'a_flac',
    ]);
    await nextTick();
    expect(localStorage.getItem('svt_selected_preset')).toBe('flac');
  });

  it('records the preset that was sent, even when the choice changes while the conversion runs', async () => {
    const { conversion } = await load(tracksNamed('a'));
    const converter = manualConverter();
    conversion.conversionQueueIds.value = ['a'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    conversion.selectedPresetId.value = 'opus-96';
    converter.answer(0);
    await run;
    expect(converter.requestOf(0).presetId).toBe('aac-lc-128');
    expect(host.callsOf('catalog_upsert_artifact')[0].artifact).toMatchObject({ id: 'a_aac-lc-128', presetId: 'aac-lc-128' });
  });

  it('starts no second batch while one runs', async () => {
    const { conversion } = await load(tracksNamed('a', 'b'));
    const converter = manualConverter();
    conversion.conversionQueueIds.value = ['a'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    conversion.conversionQueueIds.value = ['a', 'b'];
    await conversion.convertQueue();
    expect(host.callsOf('enqueue_job')).toHaveLength(1);
    expect(converter.open).toHaveLength(1);
    converter.answer(0);
    await run;
    expect(conversion.conversionQueueIds.value).toEqual(['b']);
  });

  it('keeps a converted record whose artifact cannot be written, with a warning', async () => {
    const { conversion } = await load(tracksNamed('a'));
    autoConverter();
    host.handle('catalog_upsert_artifact', () => {
      throw 'database is locked';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    conversion.conversionQueueIds.value = ['a'];
    await conversion.convertQueue();
    expect(warn).toHaveBeenCalledWith('No se pudo persistir el artefacto convertido', 'database is locked');
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['a']);
    expect(conversion.activityMessage.value).toBe('1 canciones convertidas (1.0 KB).');
  });

  it('runs without a job when none can be made, and then pause does nothing', async () => {
    const { conversion } = await load(tracksNamed('a'));
    const converter = manualConverter();
    host.handle('enqueue_job', () => {
      throw 'Base de datos no inicializada';
    });
    conversion.conversionQueueIds.value = ['a'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    await conversion.pauseConversion();
    expect(conversion.conversionPaused.value).toBe(false);
    converter.answer(0);
    await run;
    expect(conversion.activityMessage.value).toBe('1 canciones convertidas (512 B).');
    expect(host.callsOf('update_job')).toEqual([]);
  });

  it('fails the job with the text of an error outside the conversions', async () => {
    const { conversion } = await load(tracksNamed('a', 'b'));
    autoConverter();
    let updates = 0;
    host.handle('update_job', ({ request }) => {
      const { id, ...fields } = request as { id: string };
      updates += 1;
      if (updates === 2) throw 'Trabajo no encontrado';
      const next = { ...jobRows.get(id)!, ...fields };
      jobRows.set(id, next);
      return next;
    });
    conversion.conversionQueueIds.value = ['a', 'b'];
    await conversion.convertQueue();
    expect(conversion.activityMessage.value).toBe('Trabajo no encontrado');
    expect(lastJob()).toMatchObject({ state: 'failed', error: 'Trabajo no encontrado' });
    expect(conversion.isConverting.value).toBe(false);
  });

  it('does nothing with an empty queue, and outside the desktop shell only says so', async () => {
    const { conversion } = await load(tracksNamed('a'));
    await conversion.convertQueue();
    expect(host.calls.filter((c) => c.cmd === 'enqueue_job')).toEqual([]);
    delete window.__SORVANTA__;
    conversion.conversionQueueIds.value = ['a', 'gone'];
    expect(conversion.conversionQueueTracks.value.map((t) => t.id)).toEqual(['a']);
    await conversion.convertQueue();
    expect(conversion.activityMessage.value).toBe('La conversión real solo funciona en la aplicación de escritorio.');
    expect(conversion.isConverting.value).toBe(false);
  });
});

describe('pause and cancel', () => {
  it('lets the running conversion finish while paused, starts none until resumed, and looks every 150 ms', async () => {
    appSettings = { conversion_concurrency: '1' };
    const { conversion } = await load(tracksNamed('a', 'b'));
    const converter = manualConverter();
    conversion.conversionQueueIds.value = ['a', 'b'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    vi.useFakeTimers();
    await conversion.pauseConversion();
    expect(lastJob().state).toBe('paused');
    converter.answer(0);
    await vi.advanceTimersByTimeAsync(3000);
    expect(converter.open).toHaveLength(1);
    expect(conversion.conversionIndex.value).toBe(1);

    await vi.advanceTimersByTimeAsync(100);
    await conversion.resumeConversion();
    expect(lastJob().state).toBe('running');
    // The paused worker slept at 3000 ms into the pause; its next look comes at 3150.
    await vi.advanceTimersByTimeAsync(40);
    expect(converter.open).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20);
    expect(converter.open).toHaveLength(2);
    vi.useRealTimers();
    converter.answer(1);
    await run;
    expect(conversion.activityMessage.value).toBe('2 canciones convertidas (1.0 KB).');
  });

  it('cancels: the running conversions are ended, no other starts, the whole queue empties and the job ends cancelled', async () => {
    appSettings = { conversion_concurrency: '2' };
    const { conversion } = await load(tracksNamed('a', 'b', 'c', 'd', 'e'));
    const converter = manualConverter();
    host.handle('cancel_conversion', () => {
      for (const call of converter.open) call.done.reject('ffmpeg exited with signal 15');
      return null;
    });
    conversion.conversionQueueIds.value = ['a', 'b', 'c', 'd'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(2));
    converter.answer(0, { fileSizeBytes: 1536 });
    await vi.waitFor(() => expect(converter.open).toHaveLength(3));
    conversion.conversionQueueIds.value = [...conversion.conversionQueueIds.value, 'e'];
    await conversion.cancelConversion();
    await run;
    expect(converter.open).toHaveLength(3);
    expect(host.log.filter((c) => ['cancel_conversion', 'cancel_job'].includes(c))).toEqual(['cancel_conversion', 'cancel_job']);
    const text = 'Conversión cancelada. 1 convertidas (1.5 KB).';
    expect(conversion.activityMessage.value).toBe(text);
    expect(lastJob()).toMatchObject({ state: 'cancelled', message: text });
    expect(conversion.conversionQueueIds.value).toEqual([]);
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['a']);
  });

  it('cancels a paused batch at once', async () => {
    appSettings = { conversion_concurrency: '1' };
    const { conversion } = await load(tracksNamed('a', 'b'));
    const converter = manualConverter();
    conversion.conversionQueueIds.value = ['a', 'b'];
    const run = conversion.convertQueue();
    await vi.waitFor(() => expect(converter.open).toHaveLength(1));
    await conversion.pauseConversion();
    converter.answer(0);
    await settle();
    await conversion.cancelConversion();
    expect(conversion.conversionPaused.value).toBe(false);
    await run;
    expect(converter.open).toHaveLength(1);
    expect(conversion.activityMessage.value).toBe('Conversión cancelada. 1 convertidas (512 B).');
  });
});

describe('converted files on disk', () => {
  it('drops at start the records whose files are gone, and their artifacts', async () => {
    localStorage.setItem('svt_converted_tracks', JSON.stringify([converted('a'), converted('b'), converted('c')]));
    host.handle('catalog_existing_paths', ({ paths }) => (paths as string[]).filter((p) => p !== '/out/b.m4a'));
    const { conversion } = await load();
    conversion.selectedConvertedIds.value = ['a', 'b'];
    await conversion.validateConvertedArtifacts();
    expect(host.callsOf('catalog_existing_paths')).toEqual([{ paths: ['/out/a.m4a', '/out/b.m4a', '/out/c.m4a'] }]);
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['a', 'c']);
    expect(conversion.selectedConvertedIds.value).toEqual(['a']);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([{ paths: ['/out/b.m4a'] }]);
    await nextTick();
    expect(JSON.parse(localStorage.getItem('svt_converted_tracks')!).map((c: ConvertedTrack) => c.id)).toEqual(['a', 'c']);

    // All present: nothing is deleted.
    host.calls.length = 0;
    await conversion.validateConvertedArtifacts();
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([]);
  });

  it('asks nothing with no records or outside the desktop shell, and passes a failure on', async () => {
    const { conversion } = await load();
    await conversion.validateConvertedArtifacts();
    expect(host.callsOf('catalog_existing_paths')).toEqual([]);
    conversion.convertedTracks.value = [converted('a')];
    host.handle('catalog_existing_paths', () => {
      throw 'Base de datos no inicializada';
    });
    await expect(conversion.validateConvertedArtifacts()).rejects.toBe('Base de datos no inicializada');
    delete window.__SORVANTA__;
    await conversion.validateConvertedArtifacts();
    expect(conversion.convertedTracks.value).toHaveLength(1);
  });

  it('reads an unreadable stored list as empty', async () => {
    localStorage.setItem('svt_converted_tracks', '{not json');
    expect((await load()).conversion.convertedTracks.value).toEqual([]);
  });
});

describe('removing converted files', () => {
  const three = () => [converted('a', { fileSizeBytes: 1024 }), converted('b', { fileSizeBytes: 512 }), converted('c', { fileSizeBytes: 0 })];

  it('clears every converted file after asking, and completes a clean-up job', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    conversion.selectedConvertedIds.value = ['a'];
    host.handle('cleanup_converted_paths', () => [2, 1572864]);
    await conversion.clearConverted();
    expect(confirm).toHaveBeenCalledWith('¿Borrar 3 archivos convertidos (1.5 KB)? Los originales no se modificarán.');
    const paths = ['/out/a.m4a', '/out/b.m4a', '/out/c.m4a'];
    expect(host.callsOf('cleanup_converted_paths')).toEqual([{ paths }]);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([{ paths }]);
    const text = '2 archivos eliminados (1.5 MB liberados).';
    expect(conversion.activityMessage.value).toBe(text);
    expect(lastJob()).toMatchObject({
      jobType: 'cleanup',
      totalCount: 3,
      bytesTotal: 1536,
      cancellable: false,
      state: 'done',
      message: text,
    });
    expect(conversion.convertedTracks.value).toEqual([]);
    expect(conversion.selectedConvertedIds.value).toEqual([]);
  });

  it('keeps the records whose files are still there when a clean-up stops part-way', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    conversion.selectedConvertedIds.value = ['a', 'b', 'c'];
    const present = new Set(['/out/b.m4a', '/out/c.m4a']);
    host.handle('cleanup_converted_paths', () => {
      present.delete('/out/c.m4a');
      throw 'No se pudo eliminar /out/b.m4a: Permission denied (os error 13)';
    });
    host.handle('catalog_existing_paths', ({ paths }) => (paths as string[]).filter((p) => present.has(p)));
    await conversion.clearConverted();
    expect(conversion.activityMessage.value).toBe(
      'Error limpiando archivos: No se pudo eliminar /out/b.m4a: Permission denied (os error 13)',
    );
    expect(lastJob()).toMatchObject({ jobType: 'cleanup', state: 'failed' });
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['b']);
    expect(conversion.selectedConvertedIds.value).toEqual(['b']);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([{ paths: ['/out/a.m4a', '/out/c.m4a'] }]);
  });

  it('keeps every record when a failed clean-up cannot tell which files went', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    host.handle('cleanup_converted_paths', () => {
      throw 'Permission denied (os error 13)';
    });
    host.handle('catalog_existing_paths', () => {
      throw 'Base de datos no inicializada';
    });
    await conversion.clearConverted();
    expect(conversion.convertedTracks.value).toHaveLength(3);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([]);
  });

  it('does nothing when the user refuses, and outside the shell only empties the list', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    confirm.mockReturnValueOnce(false);
    await conversion.clearConverted();
    expect(conversion.convertedTracks.value).toHaveLength(3);
    expect(host.callsOf('enqueue_job')).toEqual([]);

    delete window.__SORVANTA__;
    await conversion.clearConverted();
    expect(conversion.activityMessage.value).toBe('Lista de convertidos limpiada.');
    expect(conversion.convertedTracks.value).toEqual([]);
    expect(host.calls.filter((c) => c.cmd.startsWith('cleanup'))).toEqual([]);
  });

  it('ends when the clean-up job cannot be made', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    host.handle('enqueue_job', () => {
      throw 'Base de datos no inicializada';
    });
    await expect(conversion.clearConverted()).rejects.toBe('Base de datos no inicializada');
    expect(host.callsOf('cleanup_converted_paths')).toEqual([]);
    expect(conversion.convertedTracks.value).toHaveLength(3);
  });

  // The steps of a clean-up of three files, as "command step", with the steps the
  // registry or the disk refuse: what the run still does, how it ends and how many
  // records stay.
  it.each([
    [[], ['enqueue', 'running', 'cleanup', 'delete', 'done'], null, 0],
    [['enqueue'], ['enqueue'], 'enqueue refused', 3],
    [['running'], ['enqueue', 'running'], 'running refused', 3],
    [['done'], ['enqueue', 'running', 'cleanup', 'delete', 'done'], 'done refused', 0],
    [['cleanup'], ['enqueue', 'running', 'cleanup', 'failed', 'existing'], null, 3],
    [['cleanup', 'failed'], ['enqueue', 'running', 'cleanup', 'failed', 'existing'], null, 3],
    [['delete'], ['enqueue', 'running', 'cleanup', 'delete', 'failed', 'existing', 'delete'], null, 0],
  ])('with %j refused, takes the steps %j and ends with %s, keeping %i records', async (refused, expected, rejection, kept) => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const steps: string[] = [];
    const step = (name: string, answer: () => unknown) => {
      steps.push(name);
      return (refused as string[]).includes(name) ? Promise.reject(`${name} refused`) : answer();
    };
    let row = job({ id: 'c1', jobType: 'cleanup', state: 'queued' });
    const change = (fields: object) => (row = { ...row, ...fields, updatedAt: row.updatedAt + 1 });
    host.handle('enqueue_job', () => step('enqueue', () => row));
    host.handle('update_job', ({ request }) => {
      const { id: _id, ...fields } = request as { id: string; state: string };
      return step(fields.state, () => change(fields));
    });
    host.handle('cleanup_converted_paths', () => step('cleanup', () => [3, 1536]));
    host.handle('catalog_delete_artifacts', ({ paths }) => step('delete', () => (paths as string[]).length));
    // After a refused removal the files are all still there.
    host.handle('catalog_existing_paths', ({ paths }) => step('existing', () => (steps.includes('delete') ? [] : paths)));
    const outcome = conversion.clearConverted();
    if (rejection === null) await expect(outcome).resolves.toBeUndefined();
    else await expect(outcome).rejects.toBe(rejection);
    expect(steps).toEqual(expected);
    expect(conversion.convertedTracks.value).toHaveLength(kept);
    warn.mockRestore();
  });

  it('removes the selected converted files after asking', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    conversion.selectedConvertedIds.value = ['c', 'a'];
    host.handle('cleanup_converted_paths', () => [2, 1024]);
    await conversion.removeSelectedConverted();
    expect(confirm).toHaveBeenCalledWith('¿Borrar 2 archivos convertidos seleccionados?');
    expect(host.callsOf('cleanup_converted_paths')).toEqual([{ paths: ['/out/a.m4a', '/out/c.m4a'] }]);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([{ paths: ['/out/a.m4a', '/out/c.m4a'] }]);
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['b']);
    expect(conversion.selectedConvertedIds.value).toEqual([]);
    expect(conversion.activityMessage.value).toBe('2 archivos convertidos eliminados. Los originales siguen intactos.');
    expect(host.callsOf('enqueue_job')).toEqual([]);
  });

  it('forgets only the selected files that went when the removal stops part-way', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    conversion.selectedConvertedIds.value = ['a', 'b'];
    host.handle('cleanup_converted_paths', () => {
      throw 'No se pudo eliminar /out/b.m4a: Permission denied (os error 13)';
    });
    host.handle('catalog_existing_paths', ({ paths }) => (paths as string[]).filter((p) => p !== '/out/a.m4a'));
    await conversion.removeSelectedConverted();
    expect(host.callsOf('catalog_existing_paths')).toEqual([{ paths: ['/out/a.m4a', '/out/b.m4a'] }]);
    expect(conversion.activityMessage.value).toBe('No se pudo eliminar /out/b.m4a: Permission denied (os error 13)');
    expect(conversion.convertedTracks.value.map((c) => c.id)).toEqual(['b', 'c']);
    expect(conversion.selectedConvertedIds.value).toEqual(['b']);
    expect(host.callsOf('catalog_delete_artifacts')).toEqual([{ paths: ['/out/a.m4a'] }]);
  });

  it('asks nothing with no selection', async () => {
    const { conversion } = await load();
    conversion.convertedTracks.value = three();
    await conversion.removeSelectedConverted();
    expect(confirm).not.toHaveBeenCalled();
  });
});

describe('the queue and the converted list', () => {
  it('adds the selection as a set union in list order, with the one and many texts', async () => {
    const { conversion, tracksStore } = await load(tracksNamed('a', 'b', 'c'));
    conversion.conversionQueueIds.value = ['b'];
    tracksStore.toggleTrackSelection('c');
    tracksStore.toggleTrackSelection('b');
    tracksStore.toggleTrackSelection('a');
    conversion.addSelectionToQueue();
    expect(conversion.conversionQueueIds.value).toEqual(['b', 'a', 'c']);
    expect(conversion.activityMessage.value).toBe('3 canciones añadidas a la cola.');
    expect(conversion.queueEstimatedSize.value).toBe(6144);
    tracksStore.clearTrackSelection();
    tracksStore.toggleTrackSelection('a');
    conversion.addSelectionToQueue();
    expect(conversion.activityMessage.value).toBe('1 canción añadida a la cola.');
    conversion.removeFromQueue('a');
    expect(conversion.conversionQueueIds.value).toEqual(['b', 'c']);
  });

  it('starts with the import prompt and the stored preset', async () => {
    localStorage.setItem('svt_selected_preset', 'flac');
    const { conversion } = await load();
    expect(conversion.activityMessage.value).toBe('Importa canciones, convierte y envia al dispositivo.');
    expect(conversion.selectedPresetId.value).toBe('flac');
    expect(conversion.presets.value.map((p) => p.id)).toEqual(['aac-lc-128']);
  });

  it('gives a converted record the values identification applies to its library track', async () => {
    const { conversion, tracksStore } = await load([track('a', { album: 'Old', year: 1990, genres: ['x'] })]);
    const enrichment = (await import('./useMetadataEnrichment')).useMetadataEnrichment();
    conversion.convertedTracks.value = [converted('a', { album: 'Old', year: 1990, genres: ['x'], country: 'ES' }), converted('b')];
    enrichment.lookupCache.value.a = {
      score: 1,
      title: 'New Title',
      artist: 'New Artist',
      album: '',
      mbRecordingId: 'rec-1',
      genres: [],
      albumOptions: [],
    };
    await enrichment.applyLookup('a');
    const library = tracksStore.tracks[0];
    const record = conversion.convertedTracks.value[0] as Record<string, unknown>;
    for (const key of ['title', 'artist', 'album', 'year', 'genre', 'genres', 'mbRecordingId', 'mbArtistId', 'mbReleaseGroupId', 'country', 'label', 'artistBio', 'isCachedInDB']) {
      expect([key, record[key]]).toEqual([key, (library as unknown as Record<string, unknown>)[key] ?? null]);
    }
    expect(record).toMatchObject({ title: 'New Title', album: null, year: null, genres: null, country: null, isCachedInDB: true, outputPath: '/out/a.m4a' });
    expect(conversion.convertedTracks.value[1]).toEqual(converted('b'));
    await nextTick();
    expect(JSON.parse(localStorage.getItem('svt_converted_tracks')!)[0]).toMatchObject({ title: 'New Title', isCachedInDB: true });
  });
});
