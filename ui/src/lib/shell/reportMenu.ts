// The native context menu of an open report in the sidebar. It is created once per language and kept;
// choosing an item runs the handler of the latest popup.
import * as t from '$lib/i18n/texts';
import { currentLocale } from '$lib/i18n/locale';
import { newMenu, popupMenu } from '$lib/ipc/commands';
import type { Language } from '$lib/ipc/types';

export interface ReportMenuHandlers {
  openInNewWindow: () => void;
  close: () => void;
}

const menus = new Map<Language, Promise<number>>();
let latest = 0;

function menuFor(language: Language): Promise<number> {
  let menu = menus.get(language);
  if (!menu) {
    menu = newMenu([
      { id: 'openInNewWindow', text: t.report_openInNewWindow({}, { locale: language }) },
      { id: 'close', text: t.report_close({}, { locale: language }) }
    ]).then(({ rid }) => rid);
    // A creation that fails is not kept, so the next popup tries again.
    menu.catch(() => menus.delete(language));
    menus.set(language, menu);
  }
  return menu;
}

/** Pops the menu up at the pointer; rejects when the menu could not be made or shown. */
export async function showReportMenu(handlers: ReportMenuHandlers): Promise<void> {
  const popup = ++latest;
  const rid = await menuFor(currentLocale());
  const { id } = await popupMenu(rid);
  if (popup !== latest || id === null) return;
  if (id === 'openInNewWindow') handlers.openInNewWindow();
  else if (id === 'close') handlers.close();
}

/** Forgets the kept menus (a test starts afresh). */
export function forgetReportMenus(): void {
  menus.clear();
}
