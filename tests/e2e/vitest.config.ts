import { defineConfig } from 'vitest/config';

// One file at a time: each starts its own program and browser.
export default defineConfig({
  test: {
    include: ['*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
