// A stand-in for the desktop shell's global object in unit tests: commands are
// answered by handlers the test gives, events and drops are sent by the test.
import type { SorvantaHost } from '../shell';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  host: SorvantaHost;
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Names of commands, subscriptions and unsubscriptions in the order they happened. */
  log: string[];
  handle(cmd: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
  dialogAnswers: (string | string[] | null)[];
  dialogOptions: unknown[];
  callsOf(cmd: string): Record<string, unknown>[];
  listeners(event: string): number;
  /** What `credentials.lasting()` answers: a Secret Service (true) or memory only (false). */
  credentialsLast: boolean;
}

export function installFakeHost(handlers: Record<string, Handler> = {}): FakeHost {
  const table = new Map<string, Handler>(Object.entries(handlers));
  const subscriptions = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextId = 1;
  const fake: FakeHost = {
    calls: [],
    log: [],
    dialogAnswers: [],
    dialogOptions: [],
    credentialsLast: true,
    handle: (cmd, handler) => void table.set(cmd, handler),
    emit(event, payload) {
      for (const s of [...subscriptions.values()]) if (s.event === event) s.handler(payload);
    },
    callsOf: (cmd) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listeners: (event) => [...subscriptions.values()].filter((s) => s.event === event).length,
    host: {
      async invoke(cmd: string, args: unknown = {}) {
        // Arguments travel as JSON, so a later change of the caller's values cannot reach them.
        const a = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
        fake.calls.push({ cmd, args: a });
        fake.log.push(cmd);
        const handler = table.get(cmd);
        if (!handler) throw `Command ${cmd} not found`;
        return handler(a);
      },
      async listen(event: string, handler: (p: unknown) => void) {
        const id = nextId++;
        subscriptions.set(id, { event, handler });
        fake.log.push(`listen ${event}`);
        return id;
      },
      unlisten(id: number) {
        const s = subscriptions.get(id);
        if (s) fake.log.push(`unlisten ${s.event}`);
        subscriptions.delete(id);
      },
      convertFileSrc: (path: string) => `asset://${path}`,
      dialog: {
        async open(options) {
          fake.dialogOptions.push(options);
          return fake.dialogAnswers.shift() ?? null;
        },
        async save() {
          return null;
        },
        async message() {},
      },
      async onDrop() {
        return nextId++;
      },
      credentials: {
        async get() {
          return null;
        },
        async set() {},
        async delete() {},
        async lasting() {
          return fake.credentialsLast;
        },
      },
      async openExternal() {},
    },
  };
  window.__SORVANTA__ = fake.host;
  return fake;
}

/** A promise with its resolve and reject handed out, for commands that answer when the test says. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
