// The network log as the interface has seen it this run: the snapshot read at start-up, then every
// appended entry in arrival order.
import { listNetLog } from '$lib/ipc/commands';
import { onNetLogAppended, type Unsubscribe } from '$lib/ipc/events';
import type { NetLogEntry } from '$lib/ipc/types';

export class NetLogStore {
  entries = $state<NetLogEntry[]>([]);

  listen(): Promise<Unsubscribe>[] {
    return [onNetLogAppended(({ entry }) => this.entries.push(entry))];
  }

  /** Replaces the whole list, also entries appended while the answer was on its way. */
  async refresh(): Promise<void> {
    this.entries = (await listNetLog({})).entries;
  }
}
