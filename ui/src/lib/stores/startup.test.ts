import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, settle } from '../../../tests/unit/fakeBridge';
import { useBridge } from '$lib/ipc/bridge';
import { currentLocale, setLocale } from '$lib/i18n/locale';
import { createStores } from './index';
import { createStartUp, loadInitialAppearance } from './startup';

let bridge: FakeBridge;
beforeEach(() => {
  useBridge((bridge = new FakeBridge()));
  bridge
    .answer('list_recent', { items: [] })
    .answer('get_settings', { language: 'en', theme: 'dark' })
    .answer('list_net_log', { entries: [] })
    .answer('get_update_status', { appVersion: '0.1.12', phase: 'current' })
    .answer('list_messages', { messages: [] })
    .answer('list_crash_reports', { enabled: true, reports: [] });
  vi.stubGlobal('document', {
    documentElement: { lang: 'nl', attributes: new Map<string, string>(), setAttribute(k: string, v: string) { this.attributes.set(k, v); }, removeAttribute(k: string) { this.attributes.delete(k); } }
  });
});
afterEach(() => {
  useBridge(undefined);
  vi.unstubAllGlobals();
  setLocale('nl');
});

const NINE_EVENTS = [
  'job-started', 'job-changed', 'consent-requested', 'report-choice-requested',
  'viewer-ready', 'viewer-closed', 'job-started',
  'net-log-appended', 'viewer-ready', 'update-status-changed', 'messages-changed'
];

describe('start-up', () => {
  it('sends ui_ready only after all eleven subscriptions are confirmed, then loads the six lists together', async () => {
    const release = bridge.holdSubscriptions();
    const startUp = createStartUp(createStores());
    const started = startUp();
    await settle();
    expect(bridge.log).toEqual(NINE_EVENTS.map((e) => `listen ${e}`));
    release();
    await started;
    const after = bridge.log.slice(NINE_EVENTS.length);
    expect(after[0]).toBe('invoke ui_ready');
    expect(after.slice(1, 7).sort()).toEqual(
      ['get_settings', 'get_update_status', 'list_crash_reports', 'list_messages', 'list_net_log', 'list_recent'].map((c) => `invoke ${c}`)
    );
  });

  it('a file the backend opens after ui_ready finds its job-started subscription in place', async () => {
    const stores = createStores();
    bridge.answer('ui_ready', () => {
      bridge.emit('job-started', { jobId: 'j1', fileName: 'a.xbri', path: '/a.xbri' });
    });
    await createStartUp(stores)();
    expect(stores.jobs.names.get('j1')).toBe('a.xbri');
  });

  it('is memoised while alive; the teardown unsubscribes all eleven and forgets it', async () => {
    const startUp = createStartUp(createStores());
    const first = startUp();
    expect(startUp()).toBe(first);
    const teardown = await first;
    await teardown();
    expect(NINE_EVENTS.every((e) => bridge.listeners(e) === 0)).toBe(true);
    expect(bridge.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(11);
    expect(startUp()).not.toBe(first);
  });

  it('a failed load rejects the start-up but keeps the subscriptions and the data that arrived', async () => {
    const stores = createStores();
    bridge.reject('list_messages', { code: 'INTERNAL_ERROR', params: {} });
    bridge.answer('list_recent', { items: [{ id: 'r', found: true, openedAt: '2025-01-01T00:00:00Z', path: '/a', reportPath: 'a', title: 'A' }] });
    await expect(createStartUp(stores)()).rejects.toMatchObject({ code: 'INTERNAL_ERROR' });
    await settle();
    expect(stores.recent.items).toHaveLength(1);
    expect(bridge.listeners('job-changed')).toBe(1);
  });
});

describe('initial appearance', () => {
  it('applies the stored language and theme', async () => {
    const stores = createStores();
    await loadInitialAppearance(stores, 'nl-NL');
    expect(currentLocale()).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(stores.settings.language).toBe('en');
    expect(bridge.calls.find((c) => c.command === 'plugin:window|set_theme')?.args).toEqual({ theme: 'dark' });
  });

  it.each([
    ['nl-BE', 'nl'],
    ['NL_nl', 'nl'],
    ['en-NL', 'en'],
    ['de', 'en'],
    ['fr-BE', 'en'],
    ['', 'en']
  ])('without settings the web view language %j gives %s and the theme stays the system one', async (tag, language) => {
    bridge.reject('get_settings', 'no settings');
    setLocale('nl');
    const stores = createStores();
    await loadInitialAppearance(stores, tag);
    expect(currentLocale()).toBe(language);
    expect(bridge.calls.some((c) => c.command === 'plugin:window|set_theme')).toBe(false);
  });
});
