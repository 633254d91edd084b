// What the page benchmarks share: the bridge started on a private home, and Debian's
// chromium that resolves no name but loopback.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
export const { chromium } = require('playwright-core');

/** The bridge of `build`, its data under `root`, answering with its address once it listens. */
export function startBridge(build, root, env = {}) {
  const child = spawn(join(build, 'bin/sorvanta-bridge'), [], {
    env: { ...process.env, SVT_LOOPBACK_ONLY: '1', HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config'), ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', (line) => {
      const m = /at (http:\/\/127\.0\.0\.1:\d+)\/\?token=/.exec(line);
      if (m) resolve({ child, url: line.slice(line.indexOf('http')), origin: m[1] });
      else reject(new Error(line));
    });
    child.once('exit', (code) => reject(new Error(`bridge exited with ${code}`)));
  });
}

/** A fresh headless browser profile under `root`. */
export function launchBrowser(root, extraArgs = []) {
  return chromium.launchPersistentContext(mkdtempSync(join(root, 'profile-')), {
    executablePath: process.env.SVT_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1600, height: 960 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.*, EXCLUDE [::1]'],
  });
}
