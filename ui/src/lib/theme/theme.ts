import { setWindowTheme } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import type { Theme } from '$lib/ipc/types';

/**
 * Applies a theme to the page (the `data-theme` attribute of the root element; none for "system") and
 * asks the window for the matching title bar. A title bar that stays as it was is only logged.
 */
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  setWindowTheme(theme === 'system' ? null : theme).catch((error) => diagnose('the title bar kept its theme', error));
}

/** A design token of the root element read as a number; a missing or non-numeric one is an error. */
export function readDesignToken(name: string): number {
  const value = Number.parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));
  if (!Number.isFinite(value)) throw new Error(`design token ${name} is missing`);
  return value;
}
