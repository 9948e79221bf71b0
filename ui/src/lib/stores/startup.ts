// The start-up of the page's state: every subscription confirmed before the backend hears `ui_ready`
// (so the files the operating system handed over during the page load are seen with their
// "job-started"), then the first loads; and the language and theme applied before anything is drawn.
import { getSettings, uiReady } from '$lib/ipc/commands';
import type { Unsubscribe } from '$lib/ipc/events';
import { applyLanguage, languageFromTag } from '$lib/i18n/language';
import { applyTheme } from '$lib/theme/theme';
import type { Stores } from './index';

export type Teardown = () => Promise<void>;

/** A memoised start-up over the given stores: a second call while the first is alive gets its promise. */
export function createStartUp(stores: Stores): () => Promise<Teardown> {
  let started: Promise<Teardown> | null = null;
  const run = async (): Promise<Teardown> => {
    const { jobs, viewers, netLog, recent, update, messages, settings, crashReports } = stores;
    const subscriptions: Promise<Unsubscribe>[] = [
      ...jobs.listen(),
      ...viewers.listen(),
      ...netLog.listen(),
      ...recent.listen(),
      ...update.listen(),
      ...messages.listen()
    ];
    const unsubscribes = await Promise.all(subscriptions);
    await uiReady({});
    await Promise.all([
      recent.refresh(),
      settings.refresh(),
      netLog.refresh(),
      update.refresh(),
      messages.refresh(),
      crashReports.refresh()
    ]);
    return async () => {
      started = null;
      await Promise.all(unsubscribes.map((unsubscribe) => unsubscribe()));
    };
  };
  return () => (started ??= run());
}

/**
 * The language (the stored one, else the web view's own) and the stored theme, applied before the
 * shell draws. Without settings the theme attribute stays absent, so the system's appearance applies.
 */
export async function loadInitialAppearance(
  stores: Stores,
  preferredLanguage: string = typeof navigator === 'undefined' ? '' : navigator.language
): Promise<void> {
  const stored = await getSettings({}).catch(() => null);
  const language = stored?.language ?? languageFromTag(preferredLanguage);
  applyLanguage(language);
  // The store follows at once, so that the shell and the numbers it formats speak the applied language
  // before the start-up's own read of the settings answers.
  stores.settings.language = language;
  if (stored) {
    stores.settings.theme = stored.theme;
    applyTheme(stored.theme);
  }
}
