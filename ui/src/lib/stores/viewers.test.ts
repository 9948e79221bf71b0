import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../../../tests/unit/fakeBridge';
import { useBridge } from '$lib/ipc/bridge';
import { ViewersStore } from './viewers.svelte';

let bridge: FakeBridge;
beforeEach(() => useBridge((bridge = new FakeBridge())));
afterEach(() => useBridge(undefined));

function storeWith(ids: string[], shown: string[] = [], detached: string[] = []): ViewersStore {
  const store = new ViewersStore();
  store.open = ids.map((id) => ({ viewerId: id, jobId: `job-${id}`, title: id.toUpperCase() }));
  store.shown = shown;
  for (const id of detached) store.detached.add(id);
  return store;
}

describe('showing viewers', () => {
  it.each([
    ['next with none shown shows the first', ['a', 'b', 'c'], [], 1, ['a']],
    ['previous with none shown shows the last', ['a', 'b', 'c'], [], -1, ['c']],
    ['next from the last wraps to the first', ['a', 'b', 'c'], ['c'], 1, ['a']],
    ['previous from the first wraps to the last', ['a', 'b', 'c'], ['a'], -1, ['c']],
    ['next from the active of a pair shows the one after it alone', ['a', 'b', 'c'], ['a', 'b'], 1, ['c']],
    ['no viewer changes nothing', [], [], 1, []]
  ] as const)('%s', (_, ids, shown, step, expected) => {
    const store = storeWith([...ids], [...shown]);
    store.showNext(step);
    expect(store.shown).toEqual(expected);
  });

  it('next skips the viewers in windows of their own', () => {
    const store = storeWith(['a', 'b', 'c'], ['a'], ['b']);
    store.showNext(1);
    expect(store.shown).toEqual(['c']);
  });

  it.each([
    ['alone', ['a'], 'b', false, ['b']],
    ['kept beside the active one', ['a'], 'b', true, ['a', 'b']],
    ['kept while two are shown: only the previously active one stays', ['a', 'b'], 'c', true, ['b', 'c']],
    ['kept when it is already shown makes it active', ['a', 'b'], 'a', true, ['b', 'a']]
  ] as const)('show %s', (_, shown, id, keep, expected) => {
    const store = storeWith(['a', 'b', 'c'], [...shown]);
    store.show(id, keep);
    expect(store.shown).toEqual(expected);
  });

  it('show of a detached or unknown viewer changes nothing', () => {
    const store = storeWith(['a', 'b'], ['a'], ['b']);
    store.show('b');
    store.show('zz');
    expect(store.shown).toEqual(['a']);
  });

  it('showAt takes the position among the viewers of the main window', () => {
    const store = storeWith(['a', 'b', 'c'], [], ['a']);
    store.showAt(1);
    expect(store.shown).toEqual(['c']);
    store.showAt(4);
    expect(store.shown).toEqual(['c']);
  });

  it.each([
    ['a single viewer changes nothing', ['a'], ['a'], ['a']],
    ['two: the shown one and the other', ['a', 'b'], ['b'], ['b', 'a']],
    ['three: the shown one and the next after it', ['a', 'b', 'c'], ['b'], ['b', 'c']],
    ['nothing shown changes nothing', ['a', 'b'], [], []]
  ] as const)('compare: %s', (_, ids, shown, expected) => {
    const store = storeWith([...ids], [...shown]);
    store.compare();
    expect(store.shown).toEqual(expected);
  });

  it('stop comparing keeps the left one; removing from the comparison keeps the other', () => {
    const store = storeWith(['a', 'b'], ['a', 'b']);
    store.stopComparing();
    expect(store.shown).toEqual(['a']);
    store.shown = ['a', 'b'];
    store.removeFromComparison('a');
    expect(store.shown).toEqual(['b']);
  });

  it('the active viewer is the last one shown', () => {
    const store = storeWith(['a', 'b'], ['a', 'b']);
    expect(store.active).toBe('b');
    store.hideAll();
    expect(store.active).toBeNull();
  });
});

describe('viewers leaving the main window', () => {
  it.each([
    ['closing the only shown one, second of three, shows the one moving into its place', ['a', 'b', 'c'], ['b'], 'b', ['c']],
    ['closing the only shown one, last of three, shows the new last', ['a', 'b', 'c'], ['c'], 'c', ['b']],
    ['closing the only one leaves nothing shown', ['a'], ['a'], 'a', []],
    ['closing one of a compared pair shows the other without a replacement', ['a', 'b', 'c'], ['a', 'b'], 'a', ['b']],
    ['closing one that is not shown changes nothing shown', ['a', 'b', 'c'], ['a'], 'c', ['a']]
  ] as const)('%s', async (_, ids, shown, closed, expected) => {
    const store = storeWith([...ids], [...shown]);
    await store.close(closed);
    expect(bridge.requests('close_viewer')).toEqual([{ viewerId: closed }]);
    expect(store.shown).toEqual(expected);
    expect(store.open.map((v) => v.viewerId)).toEqual(ids.filter((id) => id !== closed));
  });

  it('a close the backend refuses changes nothing', async () => {
    bridge.reject('close_viewer', { code: 'INTERNAL_ERROR', params: {} });
    const store = storeWith(['a', 'b'], ['a']);
    await expect(store.close('a')).rejects.toMatchObject({ code: 'INTERNAL_ERROR' });
    expect(store.shown).toEqual(['a']);
    expect(store.open).toHaveLength(2);
  });

  it('moving the shown viewer to its own window shows the next one; it stays open but detached', async () => {
    const store = storeWith(['a', 'b'], ['a']);
    await store.moveToOwnWindow('a');
    expect(bridge.requests('open_viewer_window')).toEqual([{ viewerId: 'a' }]);
    expect(store.shown).toEqual(['b']);
    expect(store.inMainWindow.map((v) => v.viewerId)).toEqual(['b']);
    expect(store.detached.has('a')).toBe(true);
  });

  it('a move the backend refuses keeps the viewer in the main window', async () => {
    bridge.reject('open_viewer_window', 'viewer window: failed');
    const store = storeWith(['a', 'b'], ['a']);
    await expect(store.moveToOwnWindow('a')).rejects.toBe('viewer window: failed');
    expect(store.detached.size).toBe(0);
    expect(store.shown).toEqual(['a']);
  });

  it('viewer-closed of a detached viewer forgets it everywhere', () => {
    const store = storeWith(['a', 'b'], ['b'], ['a']);
    store.forget('a');
    expect(store.open.map((v) => v.viewerId)).toEqual(['b']);
    expect(store.detached.size).toBe(0);
    expect(store.shown).toEqual(['b']);
  });

  it('closeActive closes the last shown viewer, and nothing without one', async () => {
    const store = storeWith(['a', 'b'], ['a', 'b']);
    await store.closeActive();
    store.hideAll();
    await store.closeActive();
    expect(bridge.requests('close_viewer')).toEqual([{ viewerId: 'b' }]);
  });
});

describe('events of the viewers', () => {
  it('a ready viewer is shown alone; the same viewer again is not added twice', async () => {
    const store = new ViewersStore();
    await Promise.all(store.listen());
    bridge.emit('viewer-ready', { viewerId: 'a', jobId: 'j1', title: 'A' });
    bridge.emit('viewer-ready', { viewerId: 'b', jobId: 'j2', title: 'B' });
    bridge.emit('viewer-ready', { viewerId: 'a', jobId: 'j3', title: 'A' });
    expect(store.open.map((v) => v.viewerId)).toEqual(['a', 'b']);
    expect(store.shown).toEqual(['a']);
    bridge.emit('job-started', { jobId: 'j4', fileName: 'x', path: '/x' });
    expect(store.shown).toEqual([]);
    bridge.emit('viewer-closed', { viewerId: 'a' });
    expect(store.open.map((v) => v.viewerId)).toEqual(['b']);
  });

  it('a ready viewer that has its own window brings that window forward instead', async () => {
    const store = storeWith(['a', 'b'], ['b'], ['a']);
    store.ready({ viewerId: 'a', jobId: 'j', title: 'A' });
    expect(bridge.requests('open_viewer_window')).toEqual([{ viewerId: 'a' }]);
    expect(store.shown).toEqual(['b']);
  });

  it('place sends the placements and the viewport height unchanged', async () => {
    const store = new ViewersStore();
    const placements = [{ viewerId: 'a', left: 244, top: 48, width: 500, height: 400 }];
    await store.place(placements, 752);
    expect(bridge.requests('show_viewers')).toEqual([{ placements, viewportHeight: 752 }]);
  });
});
