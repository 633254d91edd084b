import { afterEach, describe, expect, it, vi } from 'vitest';
import * as shell from './index';
import { ShellUnavailableError, type SorvantaHost } from './index';

// A host whose every function records its call and answers what the test set.
function fakeHost(overrides: Partial<Record<string, unknown>> = {}) {
  const host = {
    invoke: vi.fn(async () => overrides.invoke ?? null),
    listen: vi.fn(async () => 7),
    unlisten: vi.fn(),
    convertFileSrc: vi.fn((path: string) => `asset://localhost/${encodeURIComponent(path)}`),
    dialog: {
      open: vi.fn(async () => (overrides.open === undefined ? null : overrides.open)),
      save: vi.fn(async () => '/home/u/out.zip'),
      message: vi.fn(async () => undefined),
    },
    onDrop: vi.fn(async (_handler: (paths: string[]) => void) => 9),
    credentials: {
      get: vi.fn(async () => 'secret-value'),
      set: vi.fn(async () => undefined),
      delete: vi.fn(async () => undefined),
      lasting: vi.fn(async () => false),
    },
    openExternal: vi.fn(async () => undefined),
  };
  return host;
}

function install(host: ReturnType<typeof fakeHost>) {
  window.__SORVANTA__ = host as unknown as SorvantaHost;
  return host;
}

afterEach(() => {
  delete window.__SORVANTA__;
});

describe('inside the program', () => {
  const handler = () => {};
  const cases: {
    name: string;
    call: () => unknown;
    target: (h: ReturnType<typeof fakeHost>) => ReturnType<typeof vi.fn>;
    args: unknown[];
    answer: unknown;
  }[] = [
    { name: 'invoke with arguments', call: () => shell.invoke('get_app_setting', { key: 'language' }),
      target: (h) => h.invoke, args: ['get_app_setting', { key: 'language' }], answer: null },
    // The router always receives one JSON object of arguments.
    { name: 'invoke without arguments', call: () => shell.invoke('get_build_info'),
      target: (h) => h.invoke, args: ['get_build_info', {}], answer: null },
    { name: 'listen', call: () => shell.listen('job://changed', handler),
      target: (h) => h.listen, args: ['job://changed', handler], answer: 7 },
    { name: 'onDrop', call: () => shell.onDrop(handler),
      target: (h) => h.onDrop, args: [handler], answer: 9 },
    { name: 'convertFileSrc', call: () => shell.convertFileSrc('/home/u/a b.flac'),
      target: (h) => h.convertFileSrc, args: ['/home/u/a b.flac'],
      answer: 'asset://localhost/%2Fhome%2Fu%2Fa%20b.flac' },
    { name: 'save dialog', call: () => shell.saveDialog({ defaultPath: 'out.zip' }),
      target: (h) => h.dialog.save, args: [{ defaultPath: 'out.zip' }], answer: '/home/u/out.zip' },
    { name: 'message dialog', call: () => shell.messageDialog('Hecho', { kind: 'info' }),
      target: (h) => h.dialog.message, args: ['Hecho', { kind: 'info' }], answer: undefined },
    { name: 'credential get', call: () => shell.getCredential('svt_acoustid_key'),
      target: (h) => h.credentials.get, args: ['svt_acoustid_key'], answer: 'secret-value' },
    { name: 'credential set', call: () => shell.setCredential('svt_lastfm_api_key', 'k'),
      target: (h) => h.credentials.set, args: ['svt_lastfm_api_key', 'k'], answer: undefined },
    { name: 'credential delete', call: () => shell.deleteCredential('svt_mb_token'),
      target: (h) => h.credentials.delete, args: ['svt_mb_token'], answer: undefined },
    { name: 'credential store lasts', call: () => shell.credentialStoreLasts(),
      target: (h) => h.credentials.lasting, args: [], answer: false },
    { name: 'openExternal', call: () => shell.openExternal('https://ffmpeg.org/download.html'),
      target: (h) => h.openExternal, args: ['https://ffmpeg.org/download.html'], answer: undefined },
  ];

  it.each(cases)('$name reaches the host with its arguments', async ({ call, target, args, answer }) => {
    const host = install(fakeHost());
    expect(await call()).toEqual(answer);
    expect(target(host)).toHaveBeenCalledTimes(1);
    expect(target(host)).toHaveBeenCalledWith(...args);
  });

  it('passes a command answer through and a command error text through unchanged', async () => {
    const host = install(fakeHost());
    const info = { version: '0.1.2', buildHash: 'abc', timestamp: 't', gitDirty: false };
    host.invoke.mockResolvedValueOnce(info);
    await expect(shell.invoke('get_build_info')).resolves.toEqual(info);

    host.invoke.mockRejectedValueOnce('Command nope not found');
    // A name the page does not know reaches the host all the same (the type checker is what stops it).
    await expect(shell.invoke('nope' as shell.CommandName)).rejects.toBe('Command nope not found');
  });

  it('unlisten ends the subscription on the host', () => {
    const host = install(fakeHost());
    shell.unlisten(7);
    expect(host.unlisten).toHaveBeenCalledWith(7);
  });
});

describe('outside the program', () => {
  const rejecting: [string, () => Promise<unknown>][] = [
    ['invoke', () => shell.invoke('get_build_info')],
    ['listen', () => shell.listen('import-progress', () => {})],
    ['onDrop', () => shell.onDrop(() => {})],
    ['open dialog', () => shell.openDialog({ directory: true })],
    ['folder dialog', () => shell.openFolderDialog()],
    ['audio files dialog', () => shell.openAudioFilesDialog()],
    ['file dialog', () => shell.openFileDialog()],
    ['save dialog', () => shell.saveDialog({})],
    ['message dialog', () => shell.messageDialog('x')],
    ['credential get', () => shell.getCredential('svt_acoustid_key')],
    ['credential set', () => shell.setCredential('svt_acoustid_key', 'v')],
    ['credential delete', () => shell.deleteCredential('svt_acoustid_key')],
    ['credential store lasts', () => shell.credentialStoreLasts()],
    ['openExternal', () => shell.openExternal('https://example.org/')],
  ];

  it.each(rejecting)('%s rejects without reaching anything', async (_name, call) => {
    expect(shell.isDesktopShell()).toBe(false);
    await expect(call()).rejects.toBeInstanceOf(ShellUnavailableError);
  });

  it('convertFileSrc throws, unlisten does nothing', () => {
    expect(() => shell.convertFileSrc('/home/u/a.mp3')).toThrow(ShellUnavailableError);
    expect(() => shell.unlisten(3)).not.toThrow();
  });
});

describe('the presence test is made at every use', () => {
  it('follows the host object appearing and disappearing after load', async () => {
    expect(shell.isDesktopShell()).toBe(false);
    const host = install(fakeHost());
    expect(shell.isDesktopShell()).toBe(true);
    await shell.invoke('get_build_info');
    expect(host.invoke).toHaveBeenCalledTimes(1);

    delete window.__SORVANTA__;
    expect(shell.isDesktopShell()).toBe(false);
    await expect(shell.invoke('get_build_info')).rejects.toBeInstanceOf(ShellUnavailableError);
    expect(host.invoke).toHaveBeenCalledTimes(1);
  });
});

describe('the three open dialogs', () => {
  const audio = { name: 'Audio', extensions: ['mp3', 'm4a', 'aac', 'flac', 'wav', 'aiff', 'ogg'] };

  it('ask the host for one folder, several audio files, or one file', async () => {
    const host = install(fakeHost());
    await shell.openFolderDialog();
    await shell.openAudioFilesDialog();
    await shell.openFileDialog('FFmpeg');
    expect(host.dialog.open.mock.calls).toEqual([
      [{ directory: true, multiple: false, title: undefined }],
      [{ directory: false, multiple: true, title: undefined, filters: [audio] }],
      [{ directory: false, multiple: false, title: 'FFmpeg' }],
    ]);
  });

  const answers: { answer: unknown; folder: unknown; files: unknown; file: unknown }[] = [
    { answer: null, folder: null, files: null, file: null },
    { answer: '/home/u/Music', folder: '/home/u/Music', files: ['/home/u/Music'], file: '/home/u/Music' },
    { answer: ['/a.mp3'], folder: '/a.mp3', files: ['/a.mp3'], file: '/a.mp3' },
    { answer: ['/a.mp3', '/b.ogg'], folder: null, files: ['/a.mp3', '/b.ogg'], file: null },
    { answer: [], folder: null, files: null, file: null },
    { answer: '', folder: null, files: null, file: null },
    { answer: ['', '/a.mp3'], folder: null, files: ['/a.mp3'], file: null },
  ];

  it.each(answers)('host answer $answer', async ({ answer, folder, files, file }) => {
    install(fakeHost({ open: answer }));
    expect(await shell.openFolderDialog()).toEqual(folder);
    expect(await shell.openAudioFilesDialog()).toEqual(files);
    expect(await shell.openFileDialog()).toEqual(file);
  });
});

describe('drag-and-drop set-up', () => {
  const contextMenu = () => {
    const event = new Event('contextmenu', { cancelable: true });
    document.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it('hands dropped paths on and suppresses the context menu until undone', async () => {
    const host = install(fakeHost());
    let deliver: (paths: string[]) => void = () => {};
    host.onDrop.mockImplementation(async (h: (paths: string[]) => void) => ((deliver = h), 9));
    const received: string[][] = [];
    const stop = await shell.setupDropHandling((paths) => received.push(paths));
    deliver(['/home/u/Music/A', '/home/u/b.mp3']);
    expect(received).toEqual([['/home/u/Music/A', '/home/u/b.mp3']]);
    expect(contextMenu()).toBe(true);

    stop!();
    expect(host.unlisten).toHaveBeenCalledWith(9);
    expect(contextMenu()).toBe(false);
  });

  it('a failed subscription writes the console line and keeps the context menu', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = install(fakeHost());
    host.onDrop.mockRejectedValueOnce('event connection failed');
    expect(await shell.setupDropHandling(() => {})).toBeNull();
    expect(error).toHaveBeenCalledWith('Failed to setup drag and drop:', 'event connection failed');
    expect(contextMenu()).toBe(false);
  });

  it('outside the program sets up nothing', async () => {
    const error = vi.spyOn(console, 'error');
    expect(await shell.setupDropHandling(() => {})).toBeNull();
    expect(error).not.toHaveBeenCalled();
    expect(contextMenu()).toBe(false);
  });
});
