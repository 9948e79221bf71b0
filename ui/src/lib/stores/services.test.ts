// The stores of the services around the reports: updates, messages, crash reports, storage, recent
// list, network log and settings.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, deferred, settle } from '../../../tests/unit/fakeBridge';
import { useBridge } from '$lib/ipc/bridge';
import { currentLocale, setLocale } from '$lib/i18n/locale';
import type { CrashReportSummary, UpdateStatus } from '$lib/ipc/types';
import { CrashReportsStore } from './crashReports.svelte';
import { MessagesStore } from './messages.svelte';
import { NetLogStore } from './netLog.svelte';
import { RecentStore } from './recent.svelte';
import { SettingsStore } from './settings.svelte';
import { StorageStore } from './storage.svelte';
import { UpdateStore } from './update.svelte';

let bridge: FakeBridge;
let log: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  useBridge((bridge = new FakeBridge()));
  log = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  useBridge(undefined);
  vi.unstubAllGlobals();
  setLocale('nl');
});

const status = (extra: Partial<UpdateStatus>): UpdateStatus => ({ appVersion: '0.1.12', phase: 'current', ...extra });

describe('update store', () => {
  it.each([
    ['a ready version is offered', status({ ready: '0.2.0' }), null, '0.2.0'],
    ['not while an update is required', status({ ready: '0.2.0', phase: 'required' }), null, null],
    ['not the version put off with Later', status({ ready: '0.2.0' }), '0.2.0', null],
    ['a newer one after Later', status({ ready: '0.3.0' }), '0.2.0', '0.3.0'],
    ['nothing without a ready version', status({}), null, null]
  ])('%s', (_, s, postponed, offered) => {
    const update = new UpdateStore();
    update.status = s;
    update.postponedVersion = postponed;
    expect(update.readyToOffer).toBe(offered);
  });

  it('the changed event reads the status again; a late older answer never replaces a newer one', async () => {
    const update = new UpdateStore();
    await Promise.all(update.listen());
    const first = deferred<UpdateStatus>();
    const second = deferred<UpdateStatus>();
    const answers = [first.promise, second.promise];
    bridge.answer('get_update_status', () => answers.shift());
    bridge.emit('update-status-changed', { status: status({ phase: 'checking' }) });
    bridge.emit('update-status-changed', { status: status({ phase: 'downloading' }) });
    second.resolve(status({ phase: 'downloading', version: '0.2.0' }));
    await settle();
    first.resolve(status({ phase: 'checking' }));
    await settle();
    expect(update.status).toEqual(status({ phase: 'downloading', version: '0.2.0' }));
  });

  it('install ignores calls while installing and stores a refusal as failed', async () => {
    const update = new UpdateStore();
    const answer = deferred<unknown>();
    bridge.answer('install_update', () => answer.promise);
    const first = update.install();
    void update.install();
    expect(update.installing).toBe(true);
    answer.reject({ code: 'INTERNAL_ERROR', params: {} });
    await first;
    expect(bridge.requests('install_update')).toHaveLength(1);
    expect(update.outcome).toBe('failed');
    expect(update.installing).toBe(false);
    expect(log).toHaveBeenCalledWith('the update could not be installed:', expect.anything());
    bridge.answer('install_update', { outcome: 'notReady' });
    update.downloadPageFailed = true;
    await update.install();
    expect(update.outcome).toBe('notReady');
    expect(update.downloadPageFailed).toBe(false);
  });

  it('a download page that does not open is remembered until the next try', async () => {
    const update = new UpdateStore();
    bridge.reject('open_download_page', { code: 'INTERNAL_ERROR', params: {} });
    await update.openDownloadPage();
    expect(update.downloadPageFailed).toBe(true);
    bridge.answer('open_download_page', undefined);
    await update.openDownloadPage();
    expect(update.downloadPageFailed).toBe(false);
  });
});

describe('messages store', () => {
  it('dismissing reads the list again; a failed action is shown and never rejects', async () => {
    const messages = new MessagesStore();
    bridge.answer('list_messages', { messages: [{ id: 'm2', severity: 'info', text: 'B', dismissed: false }] });
    messages.items = [
      { id: 'm1', severity: 'warning', text: 'A', dismissed: false },
      { id: 'm2', severity: 'info', text: 'B', dismissed: false }
    ];
    await messages.dismiss('m1');
    expect(bridge.requests('dismiss_message')).toEqual([{ id: 'm1' }]);
    expect(messages.unread.map((m) => m.id)).toEqual(['m2']);
    bridge.reject('open_message_link', 'refused');
    await expect(messages.openLink('m2')).resolves.toBeUndefined();
    expect(messages.failed).toBe(true);
    expect(log).toHaveBeenCalledWith('the message action failed:', 'refused');
    bridge.answer('open_message_link', undefined);
    await messages.openLink('m2');
    expect(messages.failed).toBe(false);
  });
});

describe('crash reports store', () => {
  const startedAt = Date.parse('2025-06-01T12:00:00Z');
  const before = (id: string): CrashReportSummary => ({ id, created: '2025-06-01T11:00:00Z', errorCode: 'INTERNAL_ERROR', source: 'shell' });
  const during = (id: string, source: CrashReportSummary['source'] = 'sidecar'): CrashReportSummary => ({ id, created: '2025-06-01T12:30:00Z', errorCode: 'PROCESSING_FAILED', source });

  it.each([
    ['a report of an earlier run', [before('a')], [], 'a'],
    ['not a report a failed job kept in this run', [during('j')], [], null],
    ['a report of a UI error of this run', [during('u', 'ui')], ['u'], 'u'],
    ['the first of several, in listing order', [during('j'), before('a'), before('b')], [], 'a']
  ])('offers %s', (_, reports, fromThisRun, offered) => {
    const crash = new CrashReportsStore(startedAt);
    crash.reports = reports;
    for (const id of fromThisRun) crash.fromThisRun.add(id);
    expect(crash.offered?.id ?? null).toBe(offered);
  });

  it('a sent report leaves the listing but stays offered until it is closed', async () => {
    const crash = new CrashReportsStore(startedAt);
    crash.reports = [before('a')];
    bridge.answer('send_crash_report', { outcome: 'sent' });
    bridge.answer('list_crash_reports', { enabled: true, reports: [] });
    await crash.send('a');
    expect(crash.reports).toEqual([]);
    expect(crash.offered?.id).toBe('a');
    expect(crash.wasDelivered('a')).toBe(true);
    crash.handle('a');
    expect(crash.offered).toBeNull();
  });

  it('busy stores no outcome; a second send while sending is ignored; a refusal is stored as failed', async () => {
    const crash = new CrashReportsStore(startedAt);
    crash.reports = [before('a')];
    bridge.answer('list_crash_reports', { enabled: true, reports: [before('a')] });
    const answer = deferred<unknown>();
    bridge.answer('send_crash_report', () => answer.promise);
    const first = crash.send('a');
    await crash.send('a');
    answer.resolve({ outcome: 'busy' });
    await first;
    expect(bridge.requests('send_crash_report')).toHaveLength(1);
    expect(crash.outcomes.has('a')).toBe(false);
    expect(crash.offered?.id).toBe('a');
    bridge.reject('send_crash_report', { code: 'INTERNAL_ERROR', params: {} });
    await crash.send('a');
    expect(crash.outcomes.get('a')).toBe('failed');
    expect(crash.sending.size).toBe(0);
  });

  it('discard marks the report handled first, even when the backend refuses', async () => {
    const crash = new CrashReportsStore(startedAt);
    crash.reports = [before('a')];
    bridge.reject('discard_crash_report', 'refused');
    bridge.answer('list_crash_reports', { enabled: true, reports: [before('a')] });
    await crash.discard('a');
    expect(crash.handled.has('a')).toBe(true);
    expect(crash.offered).toBeNull();
    expect(log).toHaveBeenCalledWith('the crash report could not be discarded:', 'refused');
  });

  it('a UI error report kept by the backend is offered as one of this run', async () => {
    const crash = new CrashReportsStore(startedAt);
    const kept = during('1234567890abcdef1234567890abcdef', 'ui');
    bridge.answer('record_ui_error', { reportId: kept.id });
    bridge.answer('list_crash_reports', { enabled: true, reports: [kept] });
    await crash.recordUiError([{ function: 'f', line: 2 }]);
    expect(bridge.requests('record_ui_error')).toEqual([{ frames: [{ function: 'f', line: 2 }] }]);
    expect(crash.offered?.id).toBe(kept.id);
  });

  it('preview answers the text, or null when the report is gone', async () => {
    const crash = new CrashReportsStore(startedAt);
    bridge.answer('preview_crash_report', ({ request }: Record<string, unknown>) =>
      (request as { id: string }).id === 'a' ? { json: '{"kind":"crashReport"}' } : {}
    );
    await expect(crash.preview('a')).resolves.toBe('{"kind":"crashReport"}');
    await expect(crash.preview('b')).resolves.toBeNull();
  });
});

describe('storage, recent and network log stores', () => {
  it('storage reads usage and hosts together and applies them when both answered', async () => {
    const storage = new StorageStore(new RecentStore());
    const hosts = deferred<unknown>();
    bridge.answer('get_storage_usage', { viewerCacheBytes: 1, viewerCacheLimitBytes: 2, viewerCacheMaxAgeDays: 30, fetchedBytes: 0, sets: [] });
    bridge.answer('list_allowed_hosts', () => hosts.promise);
    const refresh = storage.refresh();
    await settle();
    expect(storage.usage).toBeNull();
    hosts.resolve({ hosts: ['a.example'] });
    await refresh;
    expect(storage.usage?.viewerCacheMaxAgeDays).toBe(30);
    expect(storage.allowedHosts).toEqual(['a.example']);
  });

  it('a refused action leaves the store unchanged and reaches the caller', async () => {
    const storage = new StorageStore(new RecentStore());
    bridge.reject('clear_fetched_taxonomies', { code: 'JOBS_RUNNING', params: {} });
    await expect(storage.clearFetched()).rejects.toMatchObject({ code: 'JOBS_RUNNING' });
    expect(bridge.requests('get_storage_usage')).toEqual([]);
  });

  it('clearing the viewer cache reads the usage and the recent list again', async () => {
    const recent = new RecentStore();
    recent.items = [{ id: 'r', found: true, openedAt: '', path: '/a', reportPath: 'a', title: 'A' }];
    const storage = new StorageStore(recent);
    bridge.answer('get_storage_usage', { viewerCacheBytes: 0, viewerCacheLimitBytes: 2, viewerCacheMaxAgeDays: 30, fetchedBytes: 0, sets: [] });
    bridge.answer('list_allowed_hosts', { hosts: [] });
    bridge.answer('list_recent', { items: [] });
    await storage.clearViewerCache();
    expect(bridge.requests('clear_cache')).toEqual([{}]);
    expect(recent.items).toEqual([]);
  });

  it('the recent list is read again when a viewer is ready and loses a removed row without reading', async () => {
    const recent = new RecentStore();
    await Promise.all(recent.listen());
    const item = { id: 'r1', found: false, openedAt: '', path: '/a', reportPath: 'a', title: 'A' };
    bridge.answer('list_recent', { items: [item, { ...item, id: 'r2' }] });
    bridge.emit('viewer-ready', { viewerId: 'v', jobId: 'j', title: 'A' });
    await settle();
    await recent.remove('r1');
    expect(recent.items.map((i) => i.id)).toEqual(['r2']);
    expect(bridge.requests('list_recent')).toHaveLength(1);
  });

  it('the network log appends events in arrival order; a read replaces everything', async () => {
    const netLog = new NetLogStore();
    await Promise.all(netLog.listen());
    const entry = (host: string) => ({ at: '2025-01-01T10:00:00Z', host, purpose: 'taxonomy', decision: 'trusted' });
    bridge.emit('net-log-appended', { entry: entry('a') });
    bridge.emit('net-log-appended', { entry: entry('b') });
    expect(netLog.entries.map((e) => e.host)).toEqual(['a', 'b']);
    bridge.answer('list_net_log', { entries: [entry('x')] });
    await netLog.refresh();
    expect(netLog.entries.map((e) => e.host)).toEqual(['x']);
  });
});

describe('settings store', () => {
  beforeEach(() => {
    vi.stubGlobal('document', {
      documentElement: { lang: 'nl', attributes: new Map<string, string>(), setAttribute(k: string, v: string) { this.attributes.set(k, v); }, removeAttribute(k: string) { this.attributes.delete(k); } }
    });
  });
  const attributes = () => (document.documentElement as unknown as { attributes: Map<string, string> }).attributes;

  it('stores one key at a time and applies what was stored', async () => {
    const settings = new SettingsStore();
    await settings.setTheme('dark');
    await settings.setLanguage('en');
    expect(bridge.requests('set_settings')).toEqual([{ theme: 'dark' }, { language: 'en' }]);
    expect(attributes().get('data-theme')).toBe('dark');
    expect(currentLocale()).toBe('en');
    expect(settings.language).toBe('en');
    await settings.setTheme('system');
    expect(attributes().has('data-theme')).toBe(false);
    expect(bridge.calls.filter((c) => c.command === 'plugin:window|set_theme').map((c) => c.args)).toEqual([{ theme: 'dark' }, { theme: null }]);
  });

  it('a refused save changes neither the store nor the page', async () => {
    const settings = new SettingsStore();
    bridge.reject('set_settings', { code: 'DISK_FULL', params: {} });
    await expect(settings.setLanguage('en')).rejects.toMatchObject({ code: 'DISK_FULL' });
    await expect(settings.setTheme('dark')).rejects.toMatchObject({ code: 'DISK_FULL' });
    expect(currentLocale()).toBe('nl');
    expect(settings.language).toBe('nl');
    expect(settings.theme).toBe('system');
    expect(attributes().has('data-theme')).toBe(false);
  });

  it('a title bar that keeps its theme is only logged; the page theme still changes', async () => {
    const settings = new SettingsStore();
    bridge.reject('plugin:window|set_theme', 'not allowed');
    await settings.setTheme('light');
    await settle();
    expect(attributes().get('data-theme')).toBe('light');
    expect(log).toHaveBeenCalledWith('the title bar kept its theme:', 'not allowed');
  });
});
