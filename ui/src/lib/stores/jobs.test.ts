import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge, deferred, settle } from '../../../tests/unit/fakeBridge';
import { useBridge } from '$lib/ipc/bridge';
import type { ConsentRequest, JobStatus } from '$lib/ipc/types';
import { JobsStore } from './jobs.svelte';

let bridge: FakeBridge;
let jobs: JobsStore;
beforeEach(async () => {
  useBridge((bridge = new FakeBridge()));
  jobs = new JobsStore();
  await Promise.all(jobs.listen());
});
afterEach(() => useBridge(undefined));

const failure = { code: 'PROCESSING_FAILED', params: {} } as const;
const status = (jobId: string, state: JobStatus['state'], extra: Partial<JobStatus> = {}): JobStatus => ({ jobId, state, ...extra });
const consent = (jobId: string, consentId: string, hosts: string[]): ConsentRequest => ({ jobId, consentId, purpose: 'taxonomy', hosts });

describe('job events', () => {
  it('job-started records the name and path; job-changed replaces the status as a whole', () => {
    bridge.emit('job-started', { jobId: 'j1', fileName: 'a.xbri', path: '/r/a.xbri' });
    bridge.emit('job-changed', status('j1', 'running', { step: 'taxonomy', slow: true }));
    bridge.emit('job-changed', status('j1', 'running', { step: 'viewer' }));
    expect(jobs.names.get('j1')).toBe('a.xbri');
    expect(jobs.paths.get('j1')).toBe('/r/a.xbri');
    expect(jobs.byId.get('j1')).toEqual(status('j1', 'running', { step: 'viewer' }));
  });

  it('the first final state drops the questions, marks the job as last finished and clears the chosen failure', () => {
    bridge.emit('job-changed', status('j1', 'failed', { error: failure }));
    jobs.showFailure('j1');
    bridge.emit('consent-requested', consent('j2', 'c1', ['a.example']));
    bridge.emit('report-choice-requested', { jobId: 'j2', reports: ['x/a.html', 'y/a.html'] });
    bridge.emit('consent-requested', consent('j3', 'c2', ['b.example']));
    bridge.emit('job-changed', status('j2', 'cancelled'));
    expect(jobs.consents.map((c) => c.consentId)).toEqual(['c2']);
    expect(jobs.choices).toEqual([]);
    expect(jobs.lastFinishedId).toBe('j2');
    expect(jobs.chosenFailureId).toBeNull();
  });

  it('a repeated final status does not move the last finished job back', () => {
    bridge.emit('job-changed', status('j1', 'failed', { error: failure }));
    bridge.emit('job-changed', status('j2', 'done'));
    bridge.emit('job-changed', status('j1', 'failed', { error: failure }));
    expect(jobs.lastFinishedId).toBe('j2');
    expect(jobs.latestFailure).toBeUndefined();
  });

  it('asked hosts keep the order of first asking without repeats', () => {
    bridge.emit('consent-requested', consent('j1', 'c1', ['b.example', 'a.example', 'b.example']));
    bridge.emit('consent-requested', consent('j1', 'c2', ['a.example', 'c.example']));
    expect(jobs.askedHosts.get('j1')).toEqual(['b.example', 'a.example', 'c.example']);
  });
});

describe('derived views of the jobs', () => {
  it('current is the first unfinished job that is not queued; failed leaves out dismissed ones', () => {
    bridge.emit('job-changed', status('q', 'queued', { queuePosition: 1 }));
    bridge.emit('job-changed', status('r', 'waitingConsent'));
    bridge.emit('job-changed', status('f1', 'failed', { error: failure }));
    bridge.emit('job-changed', status('f2', 'failed', { error: failure }));
    bridge.emit('job-changed', status('f3', 'failed'));
    expect(jobs.unfinished.map((s) => s.jobId)).toEqual(['q', 'r']);
    expect(jobs.current?.jobId).toBe('r');
    expect(jobs.failed.map((s) => s.jobId)).toEqual(['f1', 'f2']);
    expect(jobs.shownFailure).toBeUndefined(); // f3, the last to finish, has no error
    jobs.dismiss('f1');
    jobs.showFailure('f2');
    expect(jobs.failed.map((s) => s.jobId)).toEqual(['f2']);
    expect(jobs.shownFailure?.jobId).toBe('f2');
  });

  it('the latest failure is shown until another job finishes', () => {
    bridge.emit('job-changed', status('f1', 'failed', { error: failure }));
    expect(jobs.shownFailure?.jobId).toBe('f1');
    bridge.emit('job-changed', status('d', 'done'));
    expect(jobs.shownFailure).toBeUndefined();
  });
});

describe('answers', () => {
  it('an answer leaves the list only after it was delivered; a second one while it travels is ignored', async () => {
    const delivery = deferred();
    bridge.answer('answer_consent', () => delivery.promise);
    bridge.emit('consent-requested', consent('j1', 'c1', ['a.example']));
    const first = jobs.answer(jobs.consents[0], 'always');
    const second = jobs.answer(jobs.consents[0], 'cancel');
    await settle();
    expect(jobs.consents).toHaveLength(1);
    delivery.resolve();
    await Promise.all([first, second]);
    expect(bridge.requests('answer_consent')).toEqual([{ jobId: 'j1', consentId: 'c1', decision: 'always' }]);
    expect(jobs.consents).toEqual([]);
    expect(jobs.answering.size).toBe(0);
  });

  it('a failed answer keeps the question for another try', async () => {
    bridge.reject('choose_report', 'not delivered');
    bridge.emit('report-choice-requested', { jobId: 'j1', reports: ['a.html', 'b.html'] });
    await expect(jobs.choose(jobs.choices[0], 'b.html')).rejects.toBe('not delivered');
    expect(jobs.choices).toHaveLength(1);
    bridge.answer('choose_report', undefined);
    await jobs.choose(jobs.choices[0], 'b.html');
    expect(bridge.requests('choose_report')).toEqual([
      { jobId: 'j1', reportPath: 'b.html' },
      { jobId: 'j1', reportPath: 'b.html' }
    ]);
    expect(jobs.choices).toEqual([]);
  });

  it('answering one consent of a job leaves its other consent in the list', async () => {
    bridge.emit('consent-requested', consent('j1', 'c1', ['a.example']));
    bridge.emit('consent-requested', consent('j1', 'c2', ['b.example']));
    await jobs.answer(jobs.consents[0], 'once');
    expect(jobs.consents.map((c) => c.consentId)).toEqual(['c2']);
  });
});

describe('retrying a failed job', () => {
  it('opens its file again and then dismisses the failure', async () => {
    bridge.answer('open_report', { jobId: 'j2' });
    bridge.emit('job-started', { jobId: 'j1', fileName: 'a.xbri', path: '/r/a.xbri' });
    bridge.emit('job-changed', status('j1', 'failed', { error: failure }));
    await expect(jobs.retry('j1')).resolves.toBe('j2');
    expect(bridge.requests('open_report')).toEqual([{ path: '/r/a.xbri' }]);
    expect(jobs.dismissed.has('j1')).toBe(true);
  });

  it('a refused open keeps the failure', async () => {
    bridge.reject('open_report', { code: 'INTERNAL_ERROR', params: {} });
    bridge.emit('job-started', { jobId: 'j1', fileName: 'a.xbri', path: '/r/a.xbri' });
    await expect(jobs.retry('j1')).rejects.toMatchObject({ code: 'INTERNAL_ERROR' });
    expect(jobs.dismissed.has('j1')).toBe(false);
  });

  it('a job whose job-started was missed has no path', async () => {
    bridge.emit('job-changed', status('j9', 'failed', { error: failure }));
    await expect(jobs.retry('j9')).rejects.toThrow('no path for job j9');
    expect(bridge.requests('open_report')).toEqual([]);
  });
});
