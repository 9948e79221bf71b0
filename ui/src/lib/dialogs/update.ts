import * as t from '$lib/i18n/texts';
import type { UpdateStatus } from '$lib/ipc/types';

/** Installing restarts the app, so it asks first while a viewer is open (own windows too) or a job is unfinished. */
export function installNeedsConfirmation(openViewers: number, unfinishedJobs: number): boolean {
  return openViewers > 0 || unfinishedJobs > 0;
}

/** "Version 0.1.12 · required: 0.2.0 or later"; null when neither a minimum nor an offered version is known. */
export function requiredVersionsLine(status: UpdateStatus | null): string | null {
  if (!status) return null;
  const required = status.minimumVersion ?? status.version;
  if (required === undefined) return null;
  return t.update_required_versions({ current: status.appVersion, required });
}
