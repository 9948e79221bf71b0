// SvelteKit set-up of the main window's page: client-side only (no server rendering, nothing
// prerendered), written out by adapter-static as one fallback page "index.html" with its modules, so the
// backend can serve every route from its embedded asset table.
//
// QEN_UI_OUT and QEN_UI_KIT_DIR let the C++ build keep the output and SvelteKit's working folder in its
// own build directory; without them both stay in this folder ("build", ".svelte-kit").
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { buildVersion } from './tools/build-version.js';

const out = process.env.QEN_UI_OUT ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', precompress: false, strict: true }),
    outDir: process.env.QEN_UI_KIT_DIR ?? '.svelte-kit',
    // The router asks "/_app/version.json" once an hour and loads later navigations in full when the
    // version differs. The name is a digest of the interface's sources, so equal sources give equal
    // output (and an equal boot-script hash in the page's policy).
    version: { name: buildVersion(), pollInterval: 3600000 },
    router: { type: 'pathname' }
  }
};
