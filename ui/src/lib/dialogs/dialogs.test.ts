import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '$lib/i18n/locale';
import type { ConsentRequest } from '$lib/ipc/types';
import { confirmDecision, consentTexts, reportName } from './consent';
import { installNeedsConfirmation, requiredVersionsLine } from './update';

beforeEach(() => setLocale('en'));
afterEach(() => setLocale('nl'));

const consent = (purpose: ConsentRequest['purpose'], extra: Partial<ConsentRequest> = {}): ConsentRequest => ({
  jobId: 'j', consentId: 'c', purpose, hosts: ['a.example', 'b.example'], ...extra
});

describe('consent question', () => {
  it.each([
    ['taxonomy', {}, 'Download files for this report?', 'Cancel', 'Download', true],
    ['asset', {}, 'Fetch fonts and images?', 'Skip', 'Download', true],
    ['fetchLimit', { files: 250 }, 'This taxonomy is large', 'Cancel', 'Continue', false]
  ] as const)('%s: title, buttons and the remember box', (purpose, extra, title, cancel, confirm, remember) => {
    const texts = consentTexts(consent(purpose, extra));
    expect([texts.title, texts.cancel, texts.confirm, texts.remember]).toEqual([title, cancel, confirm, remember]);
    expect(texts.hosts).toBe('Sources: a.example, b.example. Every download is listed under Network activity.');
  });

  it.each([
    [250, '250 files have been fetched'],
    [undefined, '0 files have been fetched']
  ])('the fetch limit with %s files', (files, start) => {
    expect(consentTexts(consent('fetchLimit', { files })).body.startsWith(start)).toBe(true);
  });

  it.each([
    ['taxonomy', false, 'once'],
    ['taxonomy', true, 'always'],
    ['asset', true, 'always'],
    ['fetchLimit', false, 'once'],
    ['fetchLimit', true, 'once']
  ] as const)('confirming %s with the box ticked %s answers %s', (purpose, remember, decision) => {
    expect(confirmDecision(consent(purpose), remember)).toBe(decision);
  });

  it('speaks Dutch too', () => {
    setLocale('nl');
    expect(consentTexts(consent('fetchLimit')).confirm).toBe('Doorgaan');
  });
});

describe('report choice', () => {
  it.each([
    ['reports/2024/jaarrekening.xhtml', 'jaarrekening.xhtml'],
    ['a/b/', 'b'],
    ['single.html', 'single.html'],
    ['/', '/']
  ])('%s is shown as %s', (path, name) => {
    expect(reportName(path)).toBe(name);
  });
});

describe('update dialogs', () => {
  it.each([
    [0, 0, false],
    [1, 0, true],
    [0, 1, true]
  ])('%d open viewers and %d unfinished jobs: ask first %s', (viewers, jobs, ask) => {
    expect(installNeedsConfirmation(viewers, jobs)).toBe(ask);
  });

  it.each([
    [{ appVersion: '0.1.12', phase: 'required', minimumVersion: '0.2.0', version: '0.3.0' }, 'Version 0.1.12 · required: 0.2.0 or later'],
    [{ appVersion: '0.1.12', phase: 'required', version: '0.3.0' }, 'Version 0.1.12 · required: 0.3.0 or later'],
    [{ appVersion: '0.1.12', phase: 'required' }, null],
    [null, null]
  ] as const)('versions line of %j', (status, line) => {
    expect(requiredVersionsLine(status as never)).toBe(line);
  });
});
