// The stores of the page, created once when the page loads and shared by every view.
import { CrashReportsStore } from './crashReports.svelte';
import { DragState } from './drag.svelte';
import { JobsStore } from './jobs.svelte';
import { MessagesStore } from './messages.svelte';
import { ModalStack } from './modals.svelte';
import { NetLogStore } from './netLog.svelte';
import { RecentStore } from './recent.svelte';
import { SettingsStore } from './settings.svelte';
import { StorageStore } from './storage.svelte';
import { UpdateStore } from './update.svelte';
import { ViewersStore } from './viewers.svelte';

export interface Stores {
  jobs: JobsStore;
  viewers: ViewersStore;
  recent: RecentStore;
  netLog: NetLogStore;
  settings: SettingsStore;
  storage: StorageStore;
  update: UpdateStore;
  messages: MessagesStore;
  crashReports: CrashReportsStore;
}

export function createStores(startedAt: number = Date.now()): Stores {
  const recent = new RecentStore();
  return {
    jobs: new JobsStore(),
    viewers: new ViewersStore(),
    recent,
    netLog: new NetLogStore(),
    settings: new SettingsStore(),
    storage: new StorageStore(recent),
    update: new UpdateStore(),
    messages: new MessagesStore(),
    crashReports: new CrashReportsStore(startedAt)
  };
}

export const stores = createStores();
export const { jobs, viewers, recent, netLog, settings, storage, update, messages, crashReports } = stores;
export const drag = new DragState();
export const modals = new ModalStack();
