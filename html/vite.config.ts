import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import { fileURLToPath, URL } from 'node:url';

// The build output is html/dist/spa, which the program's build compiles in as its
// built-in front end. VITE_QMT_SERVER replaces the server address at build time.
export default defineConfig({
  base: '/',
  plugins: [vue()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  define: { __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false },
  build: {
    outDir: 'dist/spa',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        // The first screen's libraries in stable chunks of their own; highlighter
        // languages, KaTeX and the terminal stay lazy (dynamic imports).
        manualChunks(id) {
          if (id.includes('node_modules/element-plus') || id.includes('@element-plus')) return 'ui';
          if (/node_modules\/(vue|@vue|pinia|vue-router|vue-i18n|@intlify)\//.test(id)) return 'vue';
          return undefined;
        },
      },
    },
  },
  server: { port: 9001, host: '127.0.0.1' },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Element Plus's modules import their style sheets; vite must handle them.
    server: { deps: { inline: [/element-plus/] } },
  },
});
