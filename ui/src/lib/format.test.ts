import { afterEach, describe, expect, it } from 'vitest';
import { setLocale } from '$lib/i18n/locale';
import type { JobStatus } from '$lib/ipc/types';
import { formatBytes, formatOpenedAt, jobStatusText, shortHash } from './format';

afterEach(() => setLocale('nl'));

describe('byte counts', () => {
  it.each([
    [0, '0 byte', '0 byte'],
    [1, '1 byte', '1 byte'],
    [999, '999 byte', '999 byte'],
    [1000, '1 kB', '1 kB'],
    [1500, '1.5 kB', '1,5 kB'],
    [1_500_000, '1.5 MB', '1,5 MB'],
    [999_999, '1,000 kB', '1.000 kB'],
    [1_073_741_824, '1.1 GB', '1,1 GB'],
    [2_147_483_648, '2.1 GB', '2,1 GB'],
    [5_000_000_000_000, '5,000 GB', '5.000 GB']
  ])('%d bytes: %s in English, %s in Dutch', (bytes, en, nl) => {
    expect(formatBytes(bytes, 'en')).toBe(en);
    expect(formatBytes(bytes, 'nl')).toBe(nl);
  });
});

describe('opening dates', () => {
  const now = new Date(2025, 2, 5, 16, 30);
  it.each([
    ['the same day, English', new Date(2025, 2, 5, 9, 7), 'en', /^Today, 09:07\sAM$/],
    ['the same day, Dutch', new Date(2025, 2, 5, 9, 7), 'nl', /^Vandaag, 09:07$/],
    ['yesterday, English', new Date(2025, 2, 4, 23, 59), 'en', /^Mar 4, 2025$/],
    ['yesterday, Dutch', new Date(2025, 2, 4, 23, 59), 'nl', /^4 mrt 2025$/],
    ['the same day a year ago', new Date(2024, 2, 5, 12, 0), 'en', /^Mar 5, 2024$/]
  ] as const)('%s', (_, date, language, text) => {
    setLocale(language === 'en' ? 'nl' : 'en'); // the text follows the language given, not the locale
    expect(formatOpenedAt(date, now, language)).toMatch(text);
  });
});

describe('job states in one line', () => {
  const s = (extra: Partial<JobStatus>): JobStatus => ({ jobId: 'j', state: 'running', ...extra });
  it.each([
    [s({ state: 'queued' }), 'Waiting… 1 report ahead of you'],
    [s({ state: 'queued', queuePosition: 1 }), 'Waiting… 1 report ahead of you'],
    [s({ state: 'queued', queuePosition: 3 }), 'Waiting… 3 reports ahead of you'],
    [s({ state: 'waitingConsent', step: 'taxonomy' }), 'Waiting for permission'],
    [s({ state: 'waitingChoice' }), 'Waiting for your choice'],
    [s({ state: 'failed', step: 'viewer' }), 'Processing failed'],
    [s({ step: 'taxonomyDownload' }), 'Downloading taxonomy…'],
    [s({ step: 'taxonomy' }), 'Finding taxonomy'],
    [s({ step: 'viewer' }), 'Building viewer'],
    [s({}), 'Checking file'],
    [s({ step: 'check' }), 'Checking file']
  ])('%j: %s', (status, text) => {
    setLocale('en');
    expect(jobStatusText(status)).toBe(text);
  });

  it('in Dutch', () => {
    expect(jobStatusText(s({ state: 'queued', queuePosition: 1 }))).toBe('Wacht… 1 rapport voor je');
  });
});

it('a short hash is the first 8 characters', () => {
  expect(shortHash('0123456789abcdef')).toBe('01234567');
});
