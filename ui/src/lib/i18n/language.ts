import type { Language } from '$lib/ipc/types';
import { setLocale } from './locale';

/** "nl" when the part of a language tag before the first "-" or "_" is "nl" in any case, else "en". */
export function languageFromTag(tag: string): Language {
  return tag.split(/[-_]/, 1)[0].toLowerCase() === 'nl' ? 'nl' : 'en';
}

/** Switches the interface to a language without reloading the page. */
export function applyLanguage(language: Language): void {
  setLocale(language);
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}
