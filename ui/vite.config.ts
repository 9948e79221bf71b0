import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit()],
  // Given as text, so esbuild does not read tsconfig.json: that file extends SvelteKit's generated one,
  // which the C++ build writes to its own build directory instead (QEN_UI_KIT_DIR).
  esbuild: {
    tsconfigRaw: JSON.stringify({ compilerOptions: { verbatimModuleSyntax: true, useDefineForClassFields: true } })
  },
  build: {
    // The page runs only in the application's own WebKitGTK web view.
    target: 'es2022',
    reportCompressedSize: false
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    restoreMocks: true
  }
});
