import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The program embeds dist/ and serves it from its own scheme, so every asset
// URL must be relative. The desktop development build loads the page from the
// dev server at this fixed loopback address.
export default defineConfig({
  base: './',
  plugins: [vue()],
  // vue-i18n's compile-time switches: composition API only, no devtools hooks.
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  preview: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022' },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/testing/loopbackOnly.ts'],
    restoreMocks: true,
    // Mounting whole views is slow on a busy machine; no test waits on purpose.
    testTimeout: 20_000,
  },
});
