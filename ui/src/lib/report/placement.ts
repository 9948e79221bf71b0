// Turning the viewer slots of the report page into the placements the backend lays the viewer web
// views over.
import type { ViewerPlacement } from '$lib/ipc/types';

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/**
 * The placements of the measured slots, in order. Each slot is first clipped to the visible area (the
 * viewport and the scrolling boxes around the slots): a slot scrolled partly out of view would
 * otherwise have a negative top, and the backend refuses the whole list for one such rectangle. A slot
 * wholly out of view is left out, which hides its viewer. Width and height are at least 1.
 */
export function placementsFor(slots: readonly { viewerId: string; rect: Rect }[], visible: Rect): ViewerPlacement[] {
  const placements: ViewerPlacement[] = [];
  for (const { viewerId, rect } of slots) {
    const values = [rect.left, rect.top, rect.right, rect.bottom];
    if (!values.every(Number.isFinite)) continue;
    const left = Math.max(rect.left, visible.left, 0);
    const top = Math.max(rect.top, visible.top, 0);
    const right = Math.min(rect.right, visible.right);
    const bottom = Math.min(rect.bottom, visible.bottom);
    if (right < left || bottom < top) continue;
    placements.push({
      viewerId,
      left,
      top,
      width: Math.max(1, right - left),
      height: Math.max(1, bottom - top)
    });
  }
  return placements;
}

/** The part of the viewport in which an element can be seen: the viewport cut by every clipping box around it. */
export function visibleArea(element: Element, viewport: { width: number; height: number }): Rect {
  const area: Rect = { left: 0, top: 0, right: viewport.width, bottom: viewport.height };
  for (let box = element.parentElement; box !== null; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const r = box.getBoundingClientRect();
    area.left = Math.max(area.left, r.left);
    area.top = Math.max(area.top, r.top);
    area.right = Math.min(area.right, r.right);
    area.bottom = Math.min(area.bottom, r.bottom);
  }
  return area;
}

/** Measures the slots of the given viewers, in order; a viewer without a slot element is left out. */
export function measureSlots(ids: readonly string[], slotOf: (viewerId: string) => Element | undefined): ViewerPlacement[] {
  const viewport = { width: window.innerWidth, height: window.innerHeight };
  const slots: { viewerId: string; rect: Rect }[] = [];
  let visible: Rect | null = null;
  for (const viewerId of ids) {
    const slot = slotOf(viewerId);
    if (!slot) continue;
    const r = slot.getBoundingClientRect();
    slots.push({ viewerId, rect: { left: r.left, top: r.top, right: r.right, bottom: r.bottom } });
    visible ??= visibleArea(slot, viewport);
  }
  return visible === null ? [] : placementsFor(slots, visible);
}
