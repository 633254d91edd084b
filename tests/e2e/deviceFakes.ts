// The doubles of what lies between the program and the phone, for the browser tests:
// the phone app's bridge (svt-fake-phone, on 127.0.0.N:7832, optionally behind a usbmuxd
// double on a Unix socket), the xcrun stand-in over a state file, and a dns-sd that finds
// nothing. All on loopback.
import { spawn, type ChildProcess } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { chmodSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { buildDir } from './support';

export interface PhoneRequest {
  method: string;
  target: string;
  bodySize: number;
  package?: string;
}

export interface FakePhone {
  host: string;
  container: string;
  usbmuxd?: string;
  requests: PhoneRequest[];
  stop: () => Promise<void>;
}

export interface PhoneTrack {
  id: string;
  title: string;
  artist: string;
}

const fakeTool = (name: string) => join(buildDir, 'bin', name);

/** Starts a phone double at `ip`:7832 holding `library`; with `usbmuxdDir` it is also reachable by cable. */
export async function startFakePhone(options: {
  ip: string;
  folder: string;
  library: PhoneTrack[];
  container?: string;
  usbmuxdDir?: string;
}): Promise<FakePhone> {
  mkdirSync(options.folder, { recursive: true });
  const libraryFile = join(options.folder, `library-${options.ip}.json`);
  writeFileSync(libraryFile, JSON.stringify(options.library));
  const args = ['--ip', options.ip, '--library', libraryFile];
  if (options.container) args.push('--container', options.container);
  if (options.usbmuxdDir) {
    mkdirSync(options.usbmuxdDir, { recursive: true });
    args.push('--usbmuxd', options.usbmuxdDir);
  }
  const child: ChildProcess = spawn(fakeTool('svt-fake-phone'), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr!.on('data', (d) => (err += d.toString()));
  const requests: PhoneRequest[] = [];
  const lines = createInterface({ input: child.stdout! });
  const ready: Record<string, string> = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`svt-fake-phone exited with ${code}: ${err}`)));
  });
  lines.on('line', (line) => requests.push(JSON.parse(line)));
  return {
    host: ready.ready!,
    container: ready.container!,
    usbmuxd: ready.usbmuxd,
    requests,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.stdin!.end();
      }),
  };
}

export interface FakeDevice {
  udid: string;
  name: string;
  container: string;
}

/**
 * The xcrun stand-in in `folder`: devicectl lists the given paired iPhones and copies
 * into and out of their containers; simctl lists no simulator. Call again to change
 * the devices. Answers the program to point SVT_XCRUN at.
 */
export function writeFakeXcrun(folder: string, devices: FakeDevice[]): string {
  mkdirSync(folder, { recursive: true });
  const state = {
    devices: devices.map((d) => ({
      udid: d.udid,
      name: d.name,
      type: 'iPhone',
      pairing: 'paired',
      container: d.container,
      app_installed: true,
    })),
    simulators: [],
    rules: [],
  };
  for (const d of devices) mkdirSync(join(d.container, 'Documents'), { recursive: true });
  // Renamed into place, so that a run never reads half a state.
  writeFileSync(join(folder, 'state.json.part'), JSON.stringify(state));
  renameSync(join(folder, 'state.json.part'), join(folder, 'state.json'));
  const program = join(folder, 'xcrun');
  writeFileSync(program, `#!/bin/sh\nSVT_FAKE_STATE='${folder}' exec '${fakeTool('svt-fake-xcrun')}' "$@"\n`);
  chmodSync(program, 0o755);
  return program;
}

/** A dns-sd that finds nothing and ends at once. */
export function writeSilentDnsSd(folder: string): string {
  mkdirSync(folder, { recursive: true });
  const program = join(folder, 'dns-sd');
  writeFileSync(program, '#!/bin/sh\nexit 0\n');
  chmodSync(program, 0o755);
  return program;
}

/** A loopback UDP port nobody uses, for the beacon listener. */
export async function freeLoopbackPort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}
