// The update status and the user's dealings with it in this run.
import { getUpdateStatus, installUpdate, openDownloadPage } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import { onUpdateStatusChanged, type Unsubscribe } from '$lib/ipc/events';
import type { InstallOutcome, UpdateStatus } from '$lib/ipc/types';

export class UpdateStore {
  status = $state<UpdateStatus | null>(null);
  installing = $state(false);
  outcome = $state<InstallOutcome | null>(null);
  postponedVersion = $state<string | null>(null);
  downloadPageFailed = $state(false);
  warningClosed = $state(false);

  readonly required = $derived(this.status?.phase === 'required');
  readonly readyToOffer = $derived.by(() => {
    const ready = this.status?.ready;
    if (ready === undefined || this.status?.phase === 'required' || ready === this.postponedVersion) return null;
    return ready;
  });

  /** Reads are numbered so that an older answer arriving late never replaces a newer one. */
  private requested = 0;

  listen(): Promise<Unsubscribe>[] {
    // The payload is not read: the status is fetched again, so the latest state wins. A failed read
    // here is left unhandled on purpose; the UI error capture reports it.
    return [onUpdateStatusChanged(() => void this.refresh())];
  }

  async refresh(): Promise<void> {
    const request = ++this.requested;
    const status = await getUpdateStatus({});
    if (request === this.requested) this.status = status;
  }

  postponeReady(): void {
    this.postponedVersion = this.status?.ready ?? null;
  }

  closeWarning(): void {
    this.warningClosed = true;
  }

  async install(): Promise<void> {
    if (this.installing) return;
    this.installing = true;
    this.outcome = null;
    this.downloadPageFailed = false;
    try {
      // A successful install restarts the application, so this answer only comes when it did not.
      this.outcome = (await installUpdate({})).outcome;
    } catch (error) {
      diagnose('the update could not be installed', error);
      this.outcome = 'failed';
    } finally {
      this.installing = false;
    }
  }

  async openDownloadPage(): Promise<void> {
    this.downloadPageFailed = false;
    try {
      await openDownloadPage({});
    } catch (error) {
      diagnose('the download page could not be opened', error);
      this.downloadPageFailed = true;
    }
  }
}
