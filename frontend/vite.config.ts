import { defineConfig } from 'vite';

// Content-hashed file names under assets/: the script as index-<hash>.js, the style sheet as
// style-<hash>.css, the fonts under their own names. Nothing is inlined, so the service can
// serve every file with its own type and caching.
export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? '').endsWith('.css') ? 'assets/style-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:9027',
      '/ws': { target: 'ws://127.0.0.1:9027', ws: true },
    },
  },
});
