// The object that both native hosts (the desktop window and the bridge) define
// on the window before the page's own scripts run. Its presence is the only sign
// that the page runs inside the program; nothing else in the page touches it.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

export interface SorvantaHost {
  /** Resolves with the command's JSON value; rejects with its error text (a string). */
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  /** Resolves with a subscription id for `unlisten`. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): void;
  /** The asset-protocol URL of a local file. */
  convertFileSrc(path: string): string;
  dialog: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    save(options: SaveDialogOptions): Promise<string | null>;
    message(text: string, options?: MessageDialogOptions): Promise<void>;
  };
  /** Drop subscription; `unlisten(id)` ends it. */
  onDrop(handler: (paths: string[]) => void): Promise<number>;
  credentials: {
    get(entry: string): Promise<string | null>;
    set(entry: string, value: string): Promise<void>;
    delete(entry: string): Promise<void>;
    /** True when the store keeps entries after the program ends; false when they end with it. */
    lasting(): Promise<boolean>;
  };
  /** Opens a link outside the window. */
  openExternal(url: string): Promise<void>;
}

declare global {
  interface Window {
    __SORVANTA__?: SorvantaHost;
  }
}

/** Thrown (or rejected with) when a native facility is used outside the program. */
export class ShellUnavailableError extends Error {
  constructor(what: string) {
    super(`${what} needs the Sorvanta desktop shell`);
    this.name = 'ShellUnavailableError';
  }
}

/**
 * The host object, looked up afresh on every call: the page must not remember
 * an answer, because the host may define the object after this module loads.
 */
export function currentHost(): SorvantaHost | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__SORVANTA__ ?? undefined;
}

export function isDesktopShell(): boolean {
  return currentHost() !== undefined;
}

export function requireHost(what: string): SorvantaHost {
  const host = currentHost();
  if (!host) throw new ShellUnavailableError(what);
  return host;
}
