// The six shell actions shared by the keyboard map and the native menu commands.
import type { MenuCommandEvent } from '$lib/ipc/types';
import { diagnose } from '$lib/ipc/diagnostics';
import type { ViewersStore } from '$lib/stores/viewers.svelte';

export type ShellAction =
  | { kind: 'showAt'; index: number }
  | { kind: 'showNext'; step: 1 | -1 }
  | { kind: 'closeActive' }
  | { kind: 'openReport' }
  | { kind: 'focusReport' }
  | { kind: 'settings' };

export type FocusTarget = { target: 'main' } | { target: 'viewer'; viewerId: string };

/**
 * Where F6 and the "focusReport" menu command move the keyboard: from the page into the active viewer
 * (only on the report page), and from a viewer back to the page.
 */
export function focusTarget(pageHasFocus: boolean, active: string | null, path: string): FocusTarget | null {
  if (!pageHasFocus) return { target: 'main' };
  if (active !== null && path === '/') return { target: 'viewer', viewerId: active };
  return null;
}

/** The action of a native menu command; null for a command that does nothing. */
export function menuAction(event: MenuCommandEvent): ShellAction | null {
  switch (event.command) {
    case 'openReport':
      return { kind: 'openReport' };
    case 'closeReport':
      return { kind: 'closeActive' };
    case 'nextReport':
      return { kind: 'showNext', step: 1 };
    case 'previousReport':
      return { kind: 'showNext', step: -1 };
    case 'showReport':
      return typeof event.index === 'number' ? { kind: 'showAt', index: event.index } : null;
    case 'focusReport':
      return { kind: 'focusReport' };
    case 'settings':
      return { kind: 'settings' };
    default:
      return null;
  }
}

export interface ShellContext {
  viewers: ViewersStore;
  currentPath: () => string;
  navigate: (path: string) => Promise<void>;
  pickAndOpenReport: () => Promise<void>;
  moveFocus: (target: FocusTarget) => Promise<void>;
  pageHasFocus: () => boolean;
}

/** Runs an action; every failure is logged and leaves the interface as it was. */
export async function runAction(action: ShellAction, shell: ShellContext): Promise<void> {
  const { viewers } = shell;
  const toReportPageWhenShown = async () => {
    if (viewers.shown.length > 0 && shell.currentPath() !== '/') await shell.navigate('/');
  };
  switch (action.kind) {
    case 'showAt':
      viewers.showAt(action.index);
      return toReportPageWhenShown();
    case 'showNext':
      viewers.showNext(action.step);
      return toReportPageWhenShown();
    case 'closeActive':
      if (shell.currentPath() !== '/') return;
      return viewers.closeActive().catch((error) => diagnose('the report could not be closed', error));
    case 'openReport':
      return shell.pickAndOpenReport().catch((error) => diagnose('the file dialog failed', error));
    case 'focusReport': {
      const target = focusTarget(shell.pageHasFocus(), viewers.active, shell.currentPath());
      if (target === null) return;
      return shell.moveFocus(target).catch((error) => diagnose('the focus could not be moved', error));
    }
    case 'settings':
      return shell.navigate('/settings');
  }
}
