import { defineConfig } from 'vite';

// The build output is html/dist/spa, which the program's build compiles in as its
// built-in front end.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist/spa',
    emptyOutDir: true,
    assetsDir: 'assets',
  },
});
