import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, settle } from '../../../tests/unit/fakeBridge';
import { setLocale } from '$lib/i18n/locale';
import { useBridge } from './bridge';
import { captureUiErrors, parseStack } from './capture';
import * as commands from './commands';
import * as events from './events';
import { actionFailureText, isErrorInfo } from './errors';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  useBridge(bridge);
  setLocale('en');
});
afterEach(() => {
  useBridge(undefined);
  setLocale('nl');
});

// The 35 application commands the main page may call, by name.
const APPLICATION_COMMANDS = [
  'answer_consent', 'cancel_job', 'choose_report', 'clear_cache', 'clear_fetched_taxonomies', 'close_viewer',
  'delete_taxonomy_set', 'discard_crash_report', 'dismiss_message', 'export_net_log', 'get_settings',
  'get_storage_usage', 'get_update_status', 'install_update', 'list_allowed_hosts', 'list_crash_reports',
  'list_licenses', 'list_messages', 'list_net_log', 'list_recent', 'move_focus', 'open_download_page',
  'open_message_link', 'open_report', 'open_source_link', 'open_viewer_window', 'pick_report_file',
  'preview_crash_report', 'record_ui_error', 'remove_recent', 'revoke_allowed_host', 'send_crash_report',
  'set_settings', 'show_viewers', 'ui_ready'
];

describe('command wrappers', () => {
  const wrappers = Object.values(commands).filter((c) => 'commandName' in c) as unknown as ((
    request: object
  ) => Promise<unknown>)[] & { commandName: string }[];

  it('there is one wrapper per application command', () => {
    const names = wrappers.map((w) => (w as unknown as { commandName: string }).commandName).sort();
    expect(names).toEqual(APPLICATION_COMMANDS);
  });

  it.each([
    ['cancel_job', commands.cancelJob, { jobId: 'j' }],
    ['open_report', commands.openReport, { path: '/r/a.xbri' }],
    ['set_settings', commands.setSettings, { theme: 'dark' }],
    ['show_viewers', commands.showViewers, { placements: [], viewportHeight: 600 }],
    ['ui_ready', commands.uiReady, {}],
    ['clear_cache', commands.clearCache, {}],
    ['list_net_log', commands.listNetLog, {}]
  ] as const)('%s sends its request as the one argument `request`', async (name, wrapper, request) => {
    await (wrapper as (r: object) => Promise<unknown>)(request);
    expect(bridge.calls).toEqual([{ command: name, args: { request } }]);
  });

  it('returns the result unchanged and lets a rejection through', async () => {
    bridge.answer('open_report', { jobId: 'j1', extra: 1 });
    await expect(commands.openReport({ path: 'a' })).resolves.toEqual({ jobId: 'j1', extra: 1 });
    bridge.reject('open_report', { code: 'INTERNAL_ERROR', params: {} });
    await expect(commands.openReport({ path: 'a' })).rejects.toEqual({ code: 'INTERNAL_ERROR', params: {} });
  });

  it('a missing bridge is a rejection, not a thrown error', async () => {
    useBridge(undefined);
    const call = commands.uiReady({});
    await expect(call).rejects.toThrow('the IPC bridge is not there');
  });

  it.each([
    [() => commands.appVersion(), 'plugin:app|version', {}],
    [() => commands.setWindowTheme(null), 'plugin:window|set_theme', { theme: null }],
    [() => commands.setWindowTheme('dark'), 'plugin:window|set_theme', { theme: 'dark' }],
    [() => commands.newMenu([{ id: 'close', text: 'Close' }]), 'plugin:menu|new', { items: [{ id: 'close', text: 'Close' }] }],
    [() => commands.popupMenu(7), 'plugin:menu|popup', { rid: 7 }]
  ])('framework command %#: %s', async (call, name, args) => {
    await call();
    expect(bridge.calls).toEqual([{ command: name, args }]);
  });
});

describe('event subscriptions', () => {
  const BACKEND_EVENTS = [
    'job-started', 'job-changed', 'consent-requested', 'report-choice-requested', 'viewer-ready',
    'viewer-closed', 'menu-command', 'messages-changed', 'net-log-appended', 'update-status-changed'
  ];

  it('there is one subscription per backend event, and one per drag event of the web-view layer', () => {
    const names = Object.values(events)
      .filter((s) => typeof s === 'function' && 'eventName' in s)
      .map((s) => (s as unknown as { eventName: string }).eventName);
    expect(names.filter((n) => !n.startsWith('qen:')).sort()).toEqual([...BACKEND_EVENTS].sort());
    expect(names.filter((n) => n.startsWith('qen:')).sort()).toEqual(['qen:drag-drop', 'qen:drag-enter', 'qen:drag-leave']);
  });

  it('hands the handler the payload alone and ends with its unsubscribe operation', async () => {
    const seen: unknown[] = [];
    const unsubscribe = await events.onJobChanged((p) => seen.push(p));
    bridge.emit('job-changed', { jobId: 'j', state: 'running' });
    await unsubscribe();
    bridge.emit('job-changed', { jobId: 'j', state: 'done' });
    expect(seen).toEqual([{ jobId: 'j', state: 'running' }]);
    expect(bridge.log).toEqual(['listen job-changed', 'unlisten job-changed']);
  });
});

describe('failures of actions', () => {
  it.each([
    [{ code: 'JOBS_RUNNING', params: {} }, true, 'This is possible once no report is being opened.'],
    [{ code: 'DISK_FULL', params: {} }, true, "That didn't work. Please try again."],
    [{ code: 'INTERNAL_ERROR' }, true, "That didn't work. Please try again."],
    ['Command open_report not allowed by ACL', false, "That didn't work. Please try again."],
    [null, false, "That didn't work. Please try again."],
    [undefined, false, "That didn't work. Please try again."],
    [{ message: 'x' }, false, "That didn't work. Please try again."],
    [new Error('boom'), false, "That didn't work. Please try again."]
  ])('%j is an ErrorInfo: %s; the sentence: %s', (rejection, info, text) => {
    expect(isErrorInfo(rejection)).toBe(info);
    expect(actionFailureText(rejection)).toBe(text);
  });

  it('speaks the interface language', () => {
    setLocale('nl');
    expect(actionFailureText({ code: 'JOBS_RUNNING', params: {} })).toBe('Dit kan zodra er geen rapport meer wordt geopend.');
    expect(actionFailureText('x')).toBe('Dat is niet gelukt. Probeer het opnieuw.');
  });
});

describe('stack lines', () => {
  it.each([
    ['at form', '    at render (http://x/_app/immutable/chunks/a.js:12:5)', [{ function: 'render', line: 12 }]],
    ['async and new removed, dots and brackets kept', 'at async new Foo.<anonymous> (http://x/a.js:3:9)', [{ function: 'Foo.<anonymous>', line: 3 }]],
    ['new then async', 'at new async x$1 (a.js:40:2)', [{ function: 'x$1', line: 40 }]],
    ['at form without a name', 'at http://x/_app/a.js:7:1', [{ function: '', line: 7 }]],
    ['other form', 'handleClick@http://x/_app/a.js:88:17', [{ function: 'handleClick', line: 88 }]],
    ['other form without a name', '@http://x/a.js:5:3', [{ function: '', line: 5 }]],
    ['other form without @', 'http://x/a.js:5:3', [{ function: '', line: 5 }]],
    ['name with a space', 'at Object.my function (a.js:1:2)', [{ function: '', line: 1 }]],
    ['name with a slash', 'a/b@a.js:9:9', [{ function: '', line: 9 }]],
    ['no line and column', 'at Promise.all (index 0)', []],
    ['the message line', 'TypeError: cannot read /home/user/report.xbri:1:2 x', []],
    ['only a line number', 'at f (a.js:12)', []]
  ])('%s', (_, stack, frames) => {
    expect(parseStack(stack)).toEqual(frames);
  });

  it('keeps the frames in stack order and drops the message', () => {
    const stack = 'Error: secret /home/me/x.xbri\n    at inner (a.js:1:1)\n    at outer (a.js:2:2)\r\n  at a.js:3:3';
    expect(parseStack(stack)).toEqual([
      { function: 'inner', line: 1 },
      { function: 'outer', line: 2 },
      { function: '', line: 3 }
    ]);
  });
});

describe('capture of the interface errors', () => {
  function errorEvent(error: unknown): Event {
    return Object.assign(new Event('error'), { error });
  }
  function rejectionEvent(reason: unknown): Event {
    return Object.assign(new Event('unhandledrejection'), { reason });
  }

  it('reports at most three errors per run, counting those without a stack', async () => {
    const target = new EventTarget();
    const reports: unknown[] = [];
    const remove = captureUiErrors((frames) => void reports.push(frames), target);
    const withStack = new Error('x');
    withStack.stack = 'Error: x\n at f (a.js:4:1)';
    target.dispatchEvent(rejectionEvent('a plain text'));
    target.dispatchEvent(errorEvent(withStack));
    target.dispatchEvent(rejectionEvent(Object.assign(new Error('y'), { stack: '' })));
    target.dispatchEvent(errorEvent(withStack));
    await settle();
    expect(reports).toEqual([[], [{ function: 'f', line: 4 }], []]);
    remove();
  });

  it('a report that fails is logged and does not count as a new error', async () => {
    const target = new EventTarget();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const report = vi.fn(() => Promise.reject(new Error('not kept')));
    captureUiErrors(report, target);
    target.dispatchEvent(errorEvent(new Error('x')));
    await settle();
    expect(report).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith('the UI error could not be kept:', expect.any(Error));
  });

  it('the removal stops the capture', async () => {
    const target = new EventTarget();
    const report = vi.fn();
    captureUiErrors(report, target)();
    target.dispatchEvent(errorEvent(new Error('x')));
    await settle();
    expect(report).not.toHaveBeenCalled();
  });
});
