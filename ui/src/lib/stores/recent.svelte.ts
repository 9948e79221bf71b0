// The recent list, as the backend keeps it (at most 50, most recent first).
import { listRecent, removeRecent } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import { onViewerReady, type Unsubscribe } from '$lib/ipc/events';
import type { RecentItem } from '$lib/ipc/types';

export class RecentStore {
  items = $state<RecentItem[]>([]);

  listen(): Promise<Unsubscribe>[] {
    return [
      onViewerReady(() => {
        this.refresh().catch((error) => diagnose('the recent list could not be read', error));
      })
    ];
  }

  async refresh(): Promise<void> {
    this.items = (await listRecent({})).items;
  }

  /** Removes an entry, here without reading the list again. */
  async remove(id: string): Promise<void> {
    await removeRecent({ id });
    this.items = this.items.filter((item) => item.id !== id);
  }
}
