// The page's identification benchmark runs with the interface's own packages,
// so its bare imports resolve from the interface's folder.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../web/ui/', import.meta.url));
const fromUi = createRequire(ui);

export default {
  root: ui,
  resolve: { alias: [{ find: /^pinia$/, replacement: fromUi.resolve('pinia') }] },
  test: {
    environment: 'happy-dom',
    include: [fileURLToPath(new URL('./identify_web.bench.ts', import.meta.url))],
    testTimeout: 600_000,
  },
};
