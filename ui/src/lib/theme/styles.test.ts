// The styles are written in the design tokens only: no literal colour or length outside the tokens,
// every token used is defined, and the dark theme changes colours only.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const src = path.resolve(__dirname, '../..');
function read(dir: string): [string, string][] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry): [string, string][] => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return read(full);
    if (!/\.(svelte|css)$/.test(entry.name)) return [];
    return [[path.relative(src, full), fs.readFileSync(full, 'utf8')]];
  });
}
const sources = Object.fromEntries(read(src));
const tokens = sources[path.join('lib', 'theme', 'tokens.css')];

function styleOf(file: string, text: string): string {
  if (file.endsWith('.css')) return text;
  return [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n');
}

function withoutComments(css: string): string {
  return css.replace(/\/\*[\s\S]*?\*\//g, '');
}

// The one rule whose lengths are fixed by what it does: a box of 1 px that assistive technology reads.
function withoutVisuallyHidden(css: string): string {
  return css.replace(/\.visually-hidden\s*\{[^}]*\}/g, '');
}

const styled = Object.entries(sources)
  .filter(([file]) => !file.endsWith('/tokens.css') && !file.endsWith('/fonts.css'))
  .map(([file, text]) => [file, withoutVisuallyHidden(withoutComments(styleOf(file, text)))] as const);

describe('styles in tokens', () => {
  it('there are styles to check', () => {
    expect(styled.length).toBeGreaterThan(10);
  });

  it.each(styled)('%s uses no literal colour or length', (_, css) => {
    const declarations = css.replace(/@media[^{]*\{/g, '{').replace(/[^{};]+\{/g, '{');
    expect(declarations.match(/#[0-9a-fA-F]{3,8}\b/g) ?? []).toEqual([]);
    expect(declarations.match(/\b(rgb|rgba|hsl|hsla)\(/g) ?? []).toEqual([]);
    expect(declarations.match(/(?<![\w-])-?\d*\.?\d+(px|rem|em|pt|ch)\b/g) ?? []).toEqual([]);
  });

  it('every token a style uses is defined', () => {
    const defined = new Set([...tokens.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
    const used = new Set(styled.flatMap(([, css]) => [...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1])));
    expect([...used].filter((name) => !defined.has(name))).toEqual([]);
  });

  it('the two dark blocks hold the same values, and only colours change between the themes', () => {
    const blocks = [...tokens.matchAll(/(?::root:not\(\[data-theme='light'\]\)|:root\[data-theme='dark'\])\s*\{([^}]*)\}/g)].map((m) =>
      m[1].replace(/\s+/g, ' ').trim()
    );
    expect(blocks).toHaveLength(2);
    expect(blocks[0]).toBe(blocks[1]);
    const names = [...blocks[0].matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]);
    expect(names.length).toBeGreaterThan(0);
    expect(names.every((name) => name.startsWith('--color-'))).toBe(true);
    const light = new Set([...tokens.split('@media')[0].matchAll(/(--color-[\w-]+)\s*:/g)].map((m) => m[1]));
    expect(names.sort()).toEqual([...light].sort());
  });
});
