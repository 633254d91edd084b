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
  // The styles are written for the desktop window's WebKitGTK and for Chromium. The
  // CSS target names a WebKit that still wants a few prefixed properties, so that the
  // minifier keeps the prefixed twin of each (the backdrop filter among them) beside
  // the standard one instead of folding them into one.
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', cssTarget: ['chrome111', 'safari16'] },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/testing/loopbackOnly.ts'],
    restoreMocks: true,
    // Mounting whole views is slow on a busy machine; no test waits on purpose.
    testTimeout: 20_000,
  },
});
