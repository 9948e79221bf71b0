import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLocale } from '$lib/i18n/locale';
import type { ErrorCode, ErrorInfo, JobStatus, Language } from '$lib/ipc/types';
import { failureContentFor } from './failure';
import { placementsFor } from './placement';
import { progressSteps } from './steps';
import { reportView } from './view';

afterEach(() => setLocale('nl'));

const info = (code: ErrorCode, params: ErrorInfo['params'] = {}): ErrorInfo => ({ code, params });
const facts = (language: Language, askedHosts: string[] = []) => ({ fileName: 'jaarrekening.xbri', askedHosts, language });

describe('failure texts per error code', () => {
  it.each([
    ['NOT_AN_IXBRL_REPORT', {}, "This isn't an iXBRL report", "jaarrekening.xbri doesn't contain an annual report in iXBRL format. Choose an .xbri, .zip or .xhtml exported from your reporting software.", ['chooseFile', 'close']],
    ['INVALID_ARCHIVE', { bytes: 2147483648 }, "This file can't be opened", 'The archive is damaged or larger than 2.1 GB. Export or download the file again and try once more.', ['chooseFile', 'close']],
    ['TAXONOMY_DOWNLOAD_FAILED', { hosts: ['a.example', 'b.example'] }, 'Download failed', "The taxonomy couldn't be downloaded from a.example, b.example. Check your internet connection and try again.", ['retry', 'close']],
    ['TAXONOMY_INCOMPLETE', { count: 3, hosts: ['x'] }, 'Taxonomy incomplete', 'Not all files of the taxonomy could be fetched, even after repeated attempts. Check your internet connection and try again.', ['retry', 'close']],
    ['PROCESSING_FAILED', {}, 'Building the viewer failed', 'Something went wrong while processing this report. Try again. If it keeps failing, send an error report to Dorla Report.', ['retry', 'close']],
    ['INTERNAL_ERROR', {}, 'Building the viewer failed', 'Something went wrong while processing this report. Try again. If it keeps failing, send an error report to Dorla Report.', ['retry', 'close']],
    ['DISK_FULL', {}, 'Not enough disk space', 'There is not enough disk space to open this report. Free up some space, or clear the viewer cache.', ['clearCache', 'retry', 'close']],
    ['UPDATE_REQUIRED', {}, 'Update the app to continue', 'This version can no longer show new annual reports correctly. Updating takes about a minute.', ['close']],
    ['JOBS_RUNNING', {}, 'Please wait', 'This is possible once no report is being opened.', ['close']]
  ] as const)('%s in English', (code, params, title, body, kinds) => {
    setLocale('en');
    const content = failureContentFor(info(code, { ...params } as ErrorInfo['params']), facts('en'));
    expect(content.title).toBe(title);
    expect(content.body).toBe(body);
    expect(content.actions.map((a) => a.kind)).toEqual(kinds);
  });

  it('the actions are labelled per code', () => {
    setLocale('en');
    expect(failureContentFor(info('TAXONOMY_UNAVAILABLE'), facts('en')).actions.map((a) => a.label)).toEqual(['Ask again', 'Close']);
    expect(failureContentFor(info('DISK_FULL'), facts('en')).actions.map((a) => a.label)).toEqual(['Clear cache…', 'Try again', 'Close']);
    expect(failureContentFor(info('NOT_AN_IXBRL_REPORT'), facts('en')).actions.map((a) => a.label)).toEqual(['Choose another file', 'Close']);
  });

  it('the archive limit is written in the interface language', () => {
    setLocale('nl');
    expect(failureContentFor(info('INVALID_ARCHIVE', { bytes: 2147483648 }), facts('nl')).body).toBe(
      'Het archief is beschadigd of groter dan 2,1 GB. Exporteer of download het bestand opnieuw en probeer het nog een keer.'
    );
  });

  it('an archive failure without the limit uses the text without it and logs that', () => {
    setLocale('en');
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(failureContentFor(info('INVALID_ARCHIVE'), facts('en')).body).toBe(
      'The archive is damaged or too large. Export or download the file again and try once more.'
    );
    expect(log).toHaveBeenCalledWith('INVALID_ARCHIVE came without the archive limit');
  });

  it.each([
    ['the hosts of the failure', { hosts: ['tax.example'] }, ['asked.example'], 'tax.example'],
    ['else the hosts the job asked consent for', {}, ['a.example', 'b.example'], 'a.example, b.example'],
    ['an empty list of the failure counts as none', { hosts: [] }, ['asked.example'], 'asked.example'],
    ['with neither the host is empty', {}, [], '']
  ])('the host of a declined or failed download: %s', (_, params, asked, host) => {
    setLocale('en');
    const content = failureContentFor(info('TAXONOMY_UNAVAILABLE', params), facts('en', asked));
    expect(content.body).toBe(`Without the taxonomy from ${host}, the app can't read the figures. You declined the download, so nothing was downloaded.`);
    expect(content.hint).toBe('Unsure about this source? Check with whoever sent you the report.');
  });

  it('a job whose name was missed shows an empty name', () => {
    setLocale('en');
    expect(failureContentFor(info('NOT_AN_IXBRL_REPORT'), { ...facts('en'), fileName: '' }).body).toMatch(/^ doesn't contain/);
  });
});

describe('progress steps', () => {
  const job = (extra: Partial<JobStatus>): JobStatus => ({ jobId: 'j', state: 'running', ...extra });
  const states = (s: JobStatus) => progressSteps(s).map((x) => x.state);

  it.each([
    [job({}), ['active', 'todo', 'todo']],
    [job({ step: 'check' }), ['active', 'todo', 'todo']],
    [job({ step: 'taxonomy' }), ['done', 'active', 'todo']],
    [job({ step: 'taxonomyDownload' }), ['done', 'active', 'todo']],
    [job({ step: 'viewer' }), ['done', 'done', 'active']],
    [job({ state: 'failed', step: 'taxonomy' }), ['done', 'error', 'todo']],
    [job({ state: 'failed' }), ['error', 'todo', 'todo']],
    [job({ state: 'waitingConsent', step: 'taxonomy' }), ['done', 'active', 'todo']]
  ])('%j', (status, expected) => {
    expect(states(status)).toEqual(expected);
  });

  it('labels and spoken states', () => {
    setLocale('en');
    expect(progressSteps(job({ step: 'taxonomyDownload' })).map((s) => [s.label, s.status])).toEqual([
      ['Checking file', 'Done'],
      ['Downloading taxonomy', 'In progress'],
      ['Building viewer', 'Not yet']
    ]);
    expect(progressSteps(job({ state: 'failed', step: 'viewer' })).map((s) => [s.label, s.status])[2]).toEqual([
      'Building viewer',
      'Failed'
    ]);
    expect(progressSteps(job({ step: 'taxonomy' }))[1].label).toBe('Finding taxonomy');
  });
});

describe('placements of the viewer slots', () => {
  const viewport = { left: 0, top: 0, right: 1400, bottom: 900 };
  const slot = (viewerId: string, left: number, top: number, right: number, bottom: number) => ({ viewerId, rect: { left, top, right, bottom } });

  it('slots in view are placed as measured, in order', () => {
    expect(placementsFor([slot('a', 244, 48, 822, 900), slot('b', 822, 48, 1400, 900)], viewport)).toEqual([
      { viewerId: 'a', left: 244, top: 48, width: 578, height: 852 },
      { viewerId: 'b', left: 822, top: 48, width: 578, height: 852 }
    ]);
  });

  it('a slot measured 0 px high is sent 1 px high', () => {
    expect(placementsFor([slot('a', 244, 300, 800, 300)], viewport)).toEqual([
      { viewerId: 'a', left: 244, top: 300, width: 556, height: 1 }
    ]);
  });

  it.each([
    ['scrolled up under the top of the area: clipped, never a negative top', slot('a', 244, -120, 800, 600), { left: 244, top: 100, right: 1400, bottom: 900 }, [{ viewerId: 'a', left: 244, top: 100, width: 556, height: 500 }]],
    ['above the viewport', slot('a', 244, -50, 800, 400), viewport, [{ viewerId: 'a', left: 244, top: 0, width: 556, height: 400 }]],
    ['running past the bottom of the area', slot('a', 244, 100, 800, 1500), viewport, [{ viewerId: 'a', left: 244, top: 100, width: 556, height: 800 }]],
    ['wholly scrolled out of view: left out', slot('a', 244, -700, 800, -100), viewport, []],
    ['not a finite rectangle: left out', slot('a', Number.NaN, 0, 10, 10), viewport, []]
  ])('a slot %s', (_, s, visible, expected) => {
    expect(placementsFor([s], visible)).toEqual(expected);
  });
});

describe('which view the report page shows', () => {
  const current: JobStatus = { jobId: 'c', state: 'running' };
  const failed: JobStatus = { jobId: 'f', state: 'failed', error: { code: 'DISK_FULL', params: {} } };
  it.each([
    [1, current, failed, 'viewers'],
    [0, current, failed, 'progress'],
    [0, undefined, failed, 'failure'],
    [0, undefined, { jobId: 'f', state: 'failed' } as JobStatus, 'start'],
    [0, undefined, undefined, 'start']
  ] as const)('%d shown, current %j, failure %j: %s', (shown, cur, failure, view) => {
    expect(reportView(shown, cur, failure)).toBe(view);
  });
});
