// The one way from the page to the native side. Every view goes through these
// functions; none of them touches `window.__SORVANTA__` itself.
//
// Each function looks the host object up when it is called. Outside the program
// (the page opened in a plain browser) the asynchronous functions reject and
// `convertFileSrc` throws a ShellUnavailableError; callers are expected to test
// `isDesktopShell()` first and skip the native step, so reaching the error means
// a step that should have been skipped was not.

import {
  requireHost,
  currentHost,
  isDesktopShell,
  type OpenDialogOptions,
  type SaveDialogOptions,
  type MessageDialogOptions,
} from './host';

import type { CommandArgs, CommandName, CommandResult } from './commands';

export { isDesktopShell, ShellUnavailableError } from './host';
export type { Commands, CommandName, CommandArgs, CommandResult } from './commands';
export type {
  SorvantaHost,
  DialogFilter,
  OpenDialogOptions,
  SaveDialogOptions,
  MessageDialogOptions,
} from './host';

/**
 * Calls a native command with its named (camelCase) arguments. Resolves with the
 * command's JSON value; rejects with the command's error text, a plain string.
 * The names, arguments and answers are those of `Commands` (./commands).
 */
export async function invoke<K extends CommandName>(
  cmd: K,
  ...[args]: {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>> {
  return (await requireHost(`Command ${cmd}`).invoke(cmd, args ?? {})) as CommandResult<K>;
}

/** Subscribes to a native event; resolves with the id that `unlisten` takes. */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<number> {
  return requireHost(`Event ${event}`).listen(event, handler as (payload: unknown) => void);
}

/**
 * Ends an event or drop subscription. Outside the program nothing can have been
 * subscribed, so there is nothing to end; clean-up paths may call it freely.
 */
export function unlisten(id: number): void {
  currentHost()?.unlisten(id);
}

declare global {
  interface Window {
    /** Defined by the desktop window's web process for our page only. */
    __SORVANTA_REQUEST_AGENT__?: (address: string, agent: string) => void;
  }
}

/**
 * Names the "User-Agent" that the request to exactly this address carries. `fetch`
 * cannot set that header (the engine sends its own), so the desktop window sets it
 * itself; elsewhere (the bridge in a plain browser) this does nothing and the browser's
 * own agent goes out.
 */
export function setRequestAgent(address: string, agent: string): void {
  if (typeof window === 'undefined') return;
  window.__SORVANTA_REQUEST_AGENT__?.(address, agent);
}

/** The asset-protocol URL through which the page may load a local file. */
export function convertFileSrc(path: string): string {
  return requireHost('The asset protocol').convertFileSrc(path);
}

/** Subscribes to files dropped on the window; `unlisten(id)` ends it. */
export async function onDrop(handler: (paths: string[]) => void): Promise<number> {
  return requireHost('The drop subscription').onDrop(handler);
}

/**
 * The page's drag-and-drop set-up: subscribes to dropped files and, once the
 * subscription is in place, suppresses the browser's context menu on the
 * document. A failed subscription is written to the console and leaves the
 * context menu alone; dropping then does nothing. Outside the program nothing
 * is set up. Answers the function that undoes the set-up, or null.
 */
export async function setupDropHandling(
  handler: (paths: string[]) => void,
): Promise<(() => void) | null> {
  if (!isDesktopShell()) return null;
  let id: number;
  try {
    id = await onDrop(handler);
  } catch (failure) {
    console.error('Failed to setup drag and drop:', failure);
    return null;
  }
  const suppressContextMenu = (event: Event) => event.preventDefault();
  document.addEventListener('contextmenu', suppressContextMenu);
  return () => {
    unlisten(id);
    document.removeEventListener('contextmenu', suppressContextMenu);
  };
}

// ---- dialogs -------------------------------------------------------------

/** The extensions the file dialog offers for audio (Opus is not among them). */
export const AUDIO_FILTER = {
  name: 'Audio',
  extensions: ['mp3', 'm4a', 'aac', 'flac', 'wav', 'aiff', 'ogg'],
} as const;

export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return requireHost('The open dialog').dialog.open(options);
}

export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return requireHost('The save dialog').dialog.save(options);
}

export async function messageDialog(text: string, options?: MessageDialogOptions): Promise<void> {
  return requireHost('The message dialog').dialog.message(text, options);
}

// The one answer of a single-choice dialog; anything else (cancelled, several
// paths, an empty text) counts as no choice.
function singlePath(answer: string | string[] | null): string | null {
  if (typeof answer === 'string') return answer === '' ? null : answer;
  if (Array.isArray(answer) && answer.length === 1 && typeof answer[0] === 'string' && answer[0] !== '') {
    return answer[0];
  }
  return null;
}

/** One folder; null when the dialog was cancelled. */
export async function openFolderDialog(title?: string): Promise<string | null> {
  return singlePath(await openDialog({ directory: true, multiple: false, title }));
}

/** Several audio files; a single answer counts as a list of one; null when cancelled. */
export async function openAudioFilesDialog(title?: string): Promise<string[] | null> {
  const answer = await openDialog({
    directory: false,
    multiple: true,
    title,
    filters: [{ name: AUDIO_FILTER.name, extensions: [...AUDIO_FILTER.extensions] }],
  });
  const paths = (typeof answer === 'string' ? [answer] : answer ?? []).filter((p) => p !== '');
  return paths.length === 0 ? null : paths;
}

/** One file that is not a folder (a tool's path); null when no single file was chosen. */
export async function openFileDialog(title?: string): Promise<string | null> {
  return singlePath(await openDialog({ directory: false, multiple: false, title }));
}

// ---- credentials ---------------------------------------------------------
// Keys and tokens live only in the platform's credential store: they are never
// put into local storage, and nothing here writes them to the console.

export async function getCredential(entry: string): Promise<string | null> {
  return requireHost('The credential store').credentials.get(entry);
}

export async function setCredential(entry: string, value: string): Promise<void> {
  return requireHost('The credential store').credentials.set(entry, value);
}

export async function deleteCredential(entry: string): Promise<void> {
  return requireHost('The credential store').credentials.delete(entry);
}

/** Whether saved keys outlast the program; without a keyring of the system they end with it. */
export async function credentialStoreLasts(): Promise<boolean> {
  return requireHost('The credential store').credentials.lasting();
}

// ---- links ---------------------------------------------------------------

/** Opens a link in the system's browser rather than inside the window. */
export async function openExternal(url: string): Promise<void> {
  return requireHost('Opening a link').openExternal(url);
}
