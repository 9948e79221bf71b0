// The interface's build version: the first 13 decimal digits of a SHA-256 digest over every file the
// build reads (sources, static files, the catalogue, the configuration and the lock file), in path order.
// Deterministic, so a rebuild of unchanged sources gives byte-identical output.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const inputs = ['src', 'static', 'package-lock.json', 'svelte.config.js', 'vite.config.ts', 'tsconfig.json'];
// Tests do not reach the build; the text functions are made from the catalogue, which is read itself.
const skipped = [/\.test\.ts$/, /^src\/lib\/i18n\/texts\.ts$/];

function files(entry) {
  const full = path.join(root, entry);
  if (!fs.existsSync(full)) return [];
  if (!fs.statSync(full).isDirectory()) return skipped.some((p) => p.test(entry)) ? [] : [entry];
  return fs
    .readdirSync(full)
    .sort()
    .flatMap((name) => files(path.posix.join(entry, name)));
}

export function buildVersion() {
  const hash = createHash('sha256');
  for (const file of inputs.flatMap(files)) {
    hash.update(file + '\0');
    hash.update(fs.readFileSync(path.join(root, file)));
    hash.update('\0');
  }
  return BigInt('0x' + hash.digest('hex').slice(0, 16)).toString().padStart(20, '0').slice(-13);
}
