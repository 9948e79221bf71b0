// Writes the files the interface build reads but that are not kept in git: the text functions generated
// from the catalogue (src/lib/i18n/texts.ts; a bad catalogue stops here) and the Work Sans files copied
// from @fontsource/work-sans into static/fonts/, which the build puts at "/fonts/...". Files whose
// content is unchanged are left alone, so an unchanged tree does not rebuild.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The build uses Debian's interpreter; a python3 on PATH may be another build.
const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
const generated = spawnSync(
  python,
  [path.join(root, 'tools', 'catalogue.py'), 'ts', path.join(root, 'src', 'lib', 'i18n', 'texts.ts')],
  { stdio: 'inherit' }
);
if (generated.error || generated.status !== 0) {
  console.error('prepare-sources: the text catalogue could not be turned into text functions');
  process.exit(1);
}

export const FONT_FILES = ['latin', 'latin-ext'].flatMap((range) =>
  [400, 500, 600, 700].map((weight) => `work-sans-${range}-${weight}-normal.woff2`)
);

const fontSource = path.join(root, 'node_modules', '@fontsource', 'work-sans', 'files');
const fontTarget = path.join(root, 'static', 'fonts');
fs.mkdirSync(fontTarget, { recursive: true });
for (const name of FONT_FILES) {
  const from = path.join(fontSource, name);
  const to = path.join(fontTarget, name);
  const bytes = fs.readFileSync(from);
  if (fs.existsSync(to) && fs.readFileSync(to).equals(bytes)) continue;
  const temporary = `${to}.tmp${process.pid}`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, to);
}
for (const name of fs.readdirSync(fontTarget)) {
  if (name.endsWith('.woff2') && !FONT_FILES.includes(name)) fs.rmSync(path.join(fontTarget, name));
}
