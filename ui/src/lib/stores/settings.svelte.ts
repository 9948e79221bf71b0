// The user's language and theme, as stored by the backend.
import { getSettings, setSettings } from '$lib/ipc/commands';
import type { Language, Theme } from '$lib/ipc/types';
import { applyLanguage } from '$lib/i18n/language';
import { applyTheme } from '$lib/theme/theme';

export class SettingsStore {
  language = $state<Language>('nl');
  theme = $state<Theme>('system');

  async refresh(): Promise<void> {
    const settings = await getSettings({});
    this.language = settings.language;
    this.theme = settings.theme;
    applyTheme(this.theme);
  }

  /** Stores the theme first; only a stored theme is applied. */
  async setTheme(theme: Theme): Promise<void> {
    await setSettings({ theme });
    this.theme = theme;
    applyTheme(theme);
  }

  /** Stores the language first; the interface switches only when that worked. */
  async setLanguage(language: Language): Promise<void> {
    await setSettings({ language });
    applyLanguage(language);
    this.language = language;
  }
}
