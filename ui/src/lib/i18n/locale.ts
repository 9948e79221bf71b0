// The interface locale that the generated text functions (texts.ts) answer in. Dutch until a language
// is applied.
import type { Language } from '$lib/ipc/types';

export interface TextOptions {
  locale?: Language;
}

let current: Language = 'nl';

export function currentLocale(): Language {
  return current;
}

export function setLocale(language: Language): void {
  current = language;
}

export function textLocale(options?: TextOptions): Language {
  return options?.locale ?? current;
}

const PLACEHOLDER = /\{([A-Za-z][A-Za-z0-9]*)\}/g;

/** Replaces each "{name}" by its value; a placeholder without a value stays as written. */
export function fill(text: string, params: Record<string, string | number>): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole
  );
}
