// The keyboard map of the shell. Keys pressed while a viewer has the focus go to that viewer's own web
// view and never reach the page.
import type { ShellAction } from './actions';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  repeat: boolean;
}

/** The action of a key, or null when the key passes on. On a Mac nothing is handled. */
export function shortcutFor(event: KeyLike, userAgent: string): ShellAction | null {
  if (userAgent.includes('Mac')) return null;
  const { key, ctrlKey, shiftKey, altKey, metaKey, repeat } = event;
  if (ctrlKey && /^[1-9]$/.test(key)) return { kind: 'showAt', index: Number(key) - 1 };
  if (key === 'F6' && !ctrlKey && !altKey && !shiftKey && !metaKey && !repeat) return { kind: 'focusReport' };
  if (ctrlKey && key === 'Tab') return { kind: 'showNext', step: shiftKey ? -1 : 1 };
  if (ctrlKey && (key === 'w' || key === 'W')) return { kind: 'closeActive' };
  if (ctrlKey && (key === 'o' || key === 'O')) return { kind: 'openReport' };
  if (ctrlKey && key === ',') return { kind: 'settings' };
  return null;
}
