import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, deferred, settle } from '../../../tests/unit/fakeBridge';
import { useBridge } from '$lib/ipc/bridge';
import { DragState } from '$lib/stores/drag.svelte';
import { ViewersStore } from '$lib/stores/viewers.svelte';
import { queueReports } from '$lib/stores/open';
import { focusTarget, menuAction, runAction, type FocusTarget, type ShellContext } from './actions';
import { dragEntered, dragLeft, dropped } from './drop';
import { shortcutFor, type KeyLike } from './shortcuts';

let bridge: FakeBridge;
beforeEach(() => {
  useBridge((bridge = new FakeBridge()));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => useBridge(undefined));

const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, repeat: false, ...mods
});

describe('keyboard map', () => {
  it.each([
    ['Ctrl+1', key('1', { ctrlKey: true }), { kind: 'showAt', index: 0 }],
    ['Ctrl+9', key('9', { ctrlKey: true }), { kind: 'showAt', index: 8 }],
    ['Ctrl+0', key('0', { ctrlKey: true }), null],
    ['a digit without Ctrl', key('2'), null],
    ['F6', key('F6'), { kind: 'focusReport' }],
    ['F6 held down', key('F6', { repeat: true }), null],
    ['Shift+F6', key('F6', { shiftKey: true }), null],
    ['Ctrl+F6', key('F6', { ctrlKey: true }), null],
    ['Alt+F6', key('F6', { altKey: true }), null],
    ['Ctrl+Tab', key('Tab', { ctrlKey: true }), { kind: 'showNext', step: 1 }],
    ['Ctrl+Shift+Tab', key('Tab', { ctrlKey: true, shiftKey: true }), { kind: 'showNext', step: -1 }],
    ['Tab alone', key('Tab'), null],
    ['Ctrl+W', key('w', { ctrlKey: true }), { kind: 'closeActive' }],
    ['Ctrl+W with caps lock', key('W', { ctrlKey: true }), { kind: 'closeActive' }],
    ['Ctrl+O', key('o', { ctrlKey: true }), { kind: 'openReport' }],
    ['Ctrl+Shift+O', key('O', { ctrlKey: true, shiftKey: true }), { kind: 'openReport' }],
    ['Ctrl+,', key(',', { ctrlKey: true }), { kind: 'settings' }],
    ['W alone', key('w'), null],
    ['Escape', key('Escape'), null]
  ])('%s', (_, event, action) => {
    expect(shortcutFor(event, LINUX)).toEqual(action);
  });

  it('handles nothing on a Mac', () => {
    expect(shortcutFor(key('o', { ctrlKey: true }), 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')).toBeNull();
    expect(shortcutFor(key('F6'), 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)')).toBeNull();
  });
});

describe('menu commands', () => {
  it.each([
    [{ command: 'openReport' }, { kind: 'openReport' }],
    [{ command: 'closeReport' }, { kind: 'closeActive' }],
    [{ command: 'nextReport' }, { kind: 'showNext', step: 1 }],
    [{ command: 'previousReport' }, { kind: 'showNext', step: -1 }],
    [{ command: 'showReport', index: 3 }, { kind: 'showAt', index: 3 }],
    [{ command: 'showReport', index: 0 }, { kind: 'showAt', index: 0 }],
    [{ command: 'showReport' }, null],
    [{ command: 'focusReport' }, { kind: 'focusReport' }],
    [{ command: 'settings' }, { kind: 'settings' }],
    [{ command: 'quit' }, null]
  ] as const)('%j', (event, action) => {
    expect(menuAction(event as never)).toEqual(action);
  });
});

describe('focus rule', () => {
  it.each([
    [true, 'v1', '/', { target: 'viewer', viewerId: 'v1' }],
    [true, null, '/', null],
    [true, 'v1', '/settings', null],
    [false, 'v1', '/', { target: 'main' }],
    [false, null, '/network', { target: 'main' }]
  ])('page focused %s, active %s, on %s', (focused, active, path, target) => {
    expect(focusTarget(focused, active, path)).toEqual(target);
  });
});

describe('running shell actions', () => {
  function shell(path: string, ids: string[], shown: string[] = []) {
    const viewers = new ViewersStore();
    viewers.open = ids.map((id) => ({ viewerId: id, jobId: 'j', title: id }));
    viewers.shown = shown;
    const visits: string[] = [];
    const focus: FocusTarget[] = [];
    let here = path;
    const context: ShellContext = {
      viewers,
      currentPath: () => here,
      navigate: async (p) => void visits.push((here = p)),
      pickAndOpenReport: vi.fn(async () => {}),
      moveFocus: async (target) => void focus.push(target),
      pageHasFocus: () => true
    };
    return { context, viewers, visits, focus };
  }

  it('Ctrl+2 shows the second viewer and goes to the report page from any page', async () => {
    const { context, viewers, visits } = shell('/network', ['a', 'b', 'c']);
    await runAction({ kind: 'showAt', index: 1 }, context);
    expect(viewers.shown).toEqual(['b']);
    expect(visits).toEqual(['/']);
  });

  it('Ctrl+5 with three viewers changes no viewer but still goes to the report page while one is shown', async () => {
    const { context, viewers, visits } = shell('/settings', ['a', 'b', 'c'], ['a']);
    await runAction({ kind: 'showAt', index: 4 }, context);
    expect(viewers.shown).toEqual(['a']);
    expect(visits).toEqual(['/']);
  });

  it('showing with no viewer open stays where it is', async () => {
    const { context, visits } = shell('/settings', []);
    await runAction({ kind: 'showNext', step: 1 }, context);
    expect(visits).toEqual([]);
  });

  it.each([
    ['on the settings page', '/settings', ['a']],
    ['on the report page with nothing shown', '/', []]
  ])('Ctrl+W %s does nothing', async (_, path, shown) => {
    const { context } = shell(path, ['a'], shown);
    await runAction({ kind: 'closeActive' }, context);
    expect(bridge.requests('close_viewer')).toEqual([]);
  });

  it('Ctrl+W on the report page closes the active viewer; a refusal is only logged', async () => {
    const { context, viewers } = shell('/', ['a', 'b'], ['a', 'b']);
    await runAction({ kind: 'closeActive' }, context);
    expect(bridge.requests('close_viewer')).toEqual([{ viewerId: 'b' }]);
    bridge.reject('close_viewer', 'failed');
    await expect(runAction({ kind: 'closeActive' }, context)).resolves.toBeUndefined();
    expect(viewers.shown).toEqual(['a']);
    expect(console.error).toHaveBeenCalledWith('the report could not be closed:', 'failed');
  });

  it('F6 moves the focus into the shown viewer, and back to the page from a viewer', async () => {
    const { context, focus } = shell('/', ['a'], ['a']);
    await runAction({ kind: 'focusReport' }, context);
    context.pageHasFocus = () => false;
    await runAction({ kind: 'focusReport' }, context);
    expect(focus).toEqual([{ target: 'viewer', viewerId: 'a' }, { target: 'main' }]);
  });

  it('F6 with the page focused and no viewer shown does nothing', async () => {
    const { context, focus } = shell('/', ['a'], []);
    await runAction({ kind: 'focusReport' }, context);
    expect(focus).toEqual([]);
  });

  it('a failed file dialog is only logged', async () => {
    const { context } = shell('/', []);
    context.pickAndOpenReport = () => Promise.reject('dialog failed');
    await expect(runAction({ kind: 'openReport' }, context)).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith('the file dialog failed:', 'dialog failed');
  });
});

describe('dropped files', () => {
  it('the drag shows the file names; leaving clears them', () => {
    const drag = new DragState();
    dragEntered(drag, ['/home/me/a.xbri', 'C:\\Reports\\b.zip', '/home/me/folder']);
    expect(drag.names).toEqual(['a.xbri', 'b.zip', 'folder']);
    dragLeft(drag);
    expect(drag.names).toEqual([]);
  });

  it('three dropped files give three ordered open_report calls, each after the previous answered, even when the second fails', async () => {
    const drag = new DragState();
    drag.names = ['a', 'b', 'c'];
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let call = 0;
    bridge.answer('open_report', () => answers[call++].promise);
    const visits: string[] = [];
    const done = dropped(drag, ['/a.xbri', '/b.txt', '/c.zip'], async (p) => void visits.push(p), queueReports);
    expect(drag.names).toEqual([]);
    await settle();
    expect(bridge.requests('open_report')).toEqual([{ path: '/a.xbri' }]);
    answers[0].resolve({ jobId: 'j1' });
    await settle();
    expect(bridge.requests('open_report')).toHaveLength(2);
    answers[1].reject({ code: 'INTERNAL_ERROR', params: {} });
    await settle();
    answers[2].resolve({ jobId: 'j3' });
    await done;
    expect(bridge.requests('open_report')).toEqual([{ path: '/a.xbri' }, { path: '/b.txt' }, { path: '/c.zip' }]);
    expect(visits).toEqual(['/']);
    expect(console.error).toHaveBeenCalledWith('the report could not be queued:', { code: 'INTERNAL_ERROR', params: {} });
  });

  it('a start screen that cannot be shown does not stop the drop', async () => {
    const drag = new DragState();
    await dropped(drag, ['/a.xbri'], () => Promise.reject('no route'), queueReports);
    expect(bridge.requests('open_report')).toEqual([{ path: '/a.xbri' }]);
    expect(console.error).toHaveBeenCalledWith('could not show the start screen:', 'no route');
  });
});
