// Putting a job's state, dates, hashes and sizes into words.
import * as t from '$lib/i18n/texts';
import type { JobStatus, Language } from '$lib/ipc/types';

const UNITS = [
  { size: 1_000_000_000, unit: 'gigabyte' },
  { size: 1_000_000, unit: 'megabyte' },
  { size: 1_000, unit: 'kilobyte' },
  { size: 1, unit: 'byte' }
] as const;

const byteFormats = new Map<string, Intl.NumberFormat>();

/** A byte count in decimal units, with at most one fraction digit: "1.5 kB" in English, "1,5 kB" in Dutch. */
export function formatBytes(bytes: number, language: Language): string {
  const { size, unit } = UNITS.find((u) => u.size <= bytes) ?? UNITS[UNITS.length - 1];
  const key = `${language} ${unit}`;
  let format = byteFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(language, {
      style: 'unit',
      unit,
      unitDisplay: 'short',
      maximumFractionDigits: 1
    });
    byteFormats.set(key, format);
  }
  return format.format(bytes / size);
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** "Today, 14:05" for a time on the day of `now` (local time), else the date: "5 Mar 2025", "5 mrt 2025". */
export function formatOpenedAt(date: Date, now: Date, language: Language): string {
  if (sameLocalDay(date, now)) {
    const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }).format(date);
    return t.start_recent_today({ time }, { locale: language });
  }
  return new Intl.DateTimeFormat(language, { day: 'numeric', month: 'short', year: 'numeric' }).format(date);
}

/** The first 8 characters of a report package hash. */
export function shortHash(hash: string): string {
  return hash.slice(0, 8);
}

/** The one-line state of a job. */
export function jobStatusText(status: JobStatus): string {
  switch (status.state) {
    case 'queued': {
      const count = status.queuePosition ?? 1;
      return count === 1 ? t.progress_queue({ count }) : t.progress_queue_plural({ count });
    }
    case 'waitingConsent':
      return t.progress_sidebar_waitingPermission();
    case 'waitingChoice':
      return t.progress_sidebar_waitingChoice();
    case 'failed':
      return t.progress_failed();
  }
  switch (status.step ?? 'check') {
    case 'taxonomyDownload':
      return t.progress_sidebar_downloading();
    case 'taxonomy':
      return t.progress_step_taxonomy();
    case 'viewer':
      return t.progress_step_viewer();
    default:
      return t.progress_step_check();
  }
}
