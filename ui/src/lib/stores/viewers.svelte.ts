// The generated viewers open in this run: which are shown on the report page (one, or two when
// comparing; the last one is active) and which live in windows of their own.
import { SvelteSet } from 'svelte/reactivity';
import { closeViewer, openViewerWindow, showViewers } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import { onJobStarted, onViewerClosed, onViewerReady, type Unsubscribe } from '$lib/ipc/events';
import type { ViewerPlacement, ViewerReady } from '$lib/ipc/types';

export class ViewersStore {
  open = $state<ViewerReady[]>([]);
  shown = $state<string[]>([]);
  readonly detached = new SvelteSet<string>();

  readonly inMainWindow = $derived(this.open.filter((v) => !this.detached.has(v.viewerId)));
  readonly active = $derived(this.shown.length > 0 ? this.shown[this.shown.length - 1] : null);

  listen(): Promise<Unsubscribe>[] {
    return [
      onViewerReady((v) => this.ready(v)),
      onViewerClosed((p) => this.forget(p.viewerId)),
      onJobStarted(() => this.hideAll())
    ];
  }

  viewer(viewerId: string): ViewerReady | undefined {
    return this.open.find((v) => v.viewerId === viewerId);
  }

  /** A finished job's viewer: shown alone, or its own window brought forward when it has one. */
  ready(viewer: ViewerReady): void {
    if (this.detached.has(viewer.viewerId)) {
      openViewerWindow({ viewerId: viewer.viewerId }).catch((error) =>
        diagnose('the report window could not be focused', error)
      );
      return;
    }
    if (!this.viewer(viewer.viewerId)) this.open.push(viewer);
    this.shown = [viewer.viewerId];
  }

  /** Shows a viewer of the main window alone, or beside the active one when `keep` is set. */
  show(viewerId: string, keep = false): void {
    if (!this.viewer(viewerId) || this.detached.has(viewerId)) return;
    if (keep) {
      const others = this.shown.filter((id) => id !== viewerId);
      this.shown = [...others.slice(-1), viewerId];
    } else {
      this.shown = [viewerId];
    }
  }

  showAt(index: number): void {
    const viewer = this.inMainWindow[index];
    if (viewer) this.show(viewer.viewerId);
  }

  /** The next (1) or previous (-1) viewer of the main window, wrapping around. */
  showNext(step: 1 | -1): void {
    const list = this.inMainWindow;
    if (list.length === 0) return;
    const at = this.active === null ? -1 : list.findIndex((v) => v.viewerId === this.active);
    const position = at >= 0 ? at : step === 1 ? -1 : 0;
    const next = (((position + step) % list.length) + list.length) % list.length;
    this.show(list[next].viewerId);
  }

  /** The shown viewer beside the next one of the main window. */
  compare(): void {
    const first = this.shown[0];
    const list = this.inMainWindow;
    if (first === undefined || list.length === 0) return;
    const at = list.findIndex((v) => v.viewerId === first);
    const next = at < 0 ? list[0] : list[(at + 1) % list.length];
    if (next && next.viewerId !== first) this.shown = [first, next.viewerId];
  }

  stopComparing(): void {
    this.shown = this.shown.slice(0, 1);
  }

  removeFromComparison(viewerId: string): void {
    this.shown = this.shown.filter((id) => id !== viewerId);
  }

  hideAll(): void {
    this.shown = [];
  }

  place(placements: ViewerPlacement[], viewportHeight: number): Promise<void> {
    return showViewers({ placements, viewportHeight });
  }

  async close(viewerId: string): Promise<void> {
    await closeViewer({ viewerId });
    this.forget(viewerId);
  }

  closeActive(): Promise<void> {
    return this.active === null ? Promise.resolve() : this.close(this.active);
  }

  async moveToOwnWindow(viewerId: string): Promise<void> {
    await openViewerWindow({ viewerId });
    this.leaveMainWindow(viewerId, () => {
      this.shown = this.shown.filter((id) => id !== viewerId);
      this.detached.add(viewerId);
    });
  }

  forget(viewerId: string): void {
    this.leaveMainWindow(viewerId, () => {
      this.open = this.open.filter((v) => v.viewerId !== viewerId);
      this.shown = this.shown.filter((id) => id !== viewerId);
      this.detached.delete(viewerId);
    });
  }

  /**
   * A viewer leaves the main window (closed, forgotten or moved out). When it was the only one shown, the
   * viewer that takes its position is shown instead, or the last one when it was the last.
   */
  private leaveMainWindow(viewerId: string, change: () => void): void {
    const wasOnlyShown = this.shown.length === 1 && this.shown[0] === viewerId;
    const position = this.inMainWindow.findIndex((v) => v.viewerId === viewerId);
    change();
    if (!wasOnlyShown) return;
    const list = this.inMainWindow;
    if (list.length === 0) return;
    this.shown = [list[Math.min(Math.max(position, 0), list.length - 1)].viewerId];
  }
}
