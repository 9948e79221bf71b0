// What the application keeps on disk (viewer cache, taxonomy sets, fetched files) and the hosts the
// user always allows.
import {
  clearCache,
  clearFetchedTaxonomies,
  deleteTaxonomySet,
  getStorageUsage,
  listAllowedHosts,
  revokeAllowedHost
} from '$lib/ipc/commands';
import type { StorageUsage } from '$lib/ipc/types';
import type { RecentStore } from './recent.svelte';

export class StorageStore {
  usage = $state<StorageUsage | null>(null);
  allowedHosts = $state<string[]>([]);

  constructor(readonly recent: RecentStore) {}

  /** Both reads at the same time, applied together when both have answered. */
  async refresh(): Promise<void> {
    const [usage, hosts] = await Promise.all([getStorageUsage({}), listAllowedHosts({})]);
    this.usage = usage;
    this.allowedHosts = hosts.hosts;
  }

  async deleteSet(setId: string): Promise<void> {
    await deleteTaxonomySet({ setId });
    await this.refresh();
  }

  async clearFetched(): Promise<void> {
    await clearFetchedTaxonomies({});
    await this.refresh();
  }

  /** Clearing the cache also empties the recent list, so both are read again. */
  async clearViewerCache(): Promise<void> {
    await clearCache({});
    await Promise.all([this.refresh(), this.recent.refresh()]);
  }

  async revoke(host: string): Promise<void> {
    await revokeAllowedHost({ host });
    await this.refresh();
  }
}
