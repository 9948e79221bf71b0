// The kept crash reports and what the user did with them in this run.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import {
  discardCrashReport,
  listCrashReports,
  previewCrashReport,
  recordUiError,
  sendCrashReport
} from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import type { CrashReportSummary, SendOutcome, UiFrame } from '$lib/ipc/types';

export class CrashReportsStore {
  enabled = $state(true);
  reports = $state<CrashReportSummary[]>([]);
  readonly sending = new SvelteSet<string>();
  /** The last outcome of sending each report, other than "busy". */
  readonly outcomes = new SvelteMap<string, Exclude<SendOutcome, 'busy'>>();
  readonly fromThisRun = new SvelteSet<string>();
  readonly handled = new SvelteSet<string>();
  attempted = $state<CrashReportSummary[]>([]);

  /**
   * The one report offered for sending: among the listed reports, then the delivered ones that are no
   * longer listed, the first not handled that was kept before this page loaded or for a UI error of this
   * run. Reports that a failed job kept in this run are offered by its failure view instead.
   */
  readonly offered = $derived.by(() => {
    const listed = new Set(this.reports.map((r) => r.id));
    const delivered = this.attempted.filter((r) => !listed.has(r.id) && this.wasDelivered(r.id));
    return (
      [...this.reports, ...delivered].find(
        (r) => !this.handled.has(r.id) && (Date.parse(r.created) < this.startedAt || this.fromThisRun.has(r.id))
      ) ?? null
    );
  });

  constructor(readonly startedAt: number = Date.now()) {}

  async refresh(): Promise<void> {
    const listing = await listCrashReports({});
    this.enabled = listing.enabled;
    this.reports = listing.reports;
  }

  refreshQuietly(): Promise<void> {
    return this.refresh().catch((error) => diagnose('the crash reports could not be listed', error));
  }

  /** The JSON text that sending would post, or null when the report is gone. */
  async preview(id: string): Promise<string | null> {
    return (await previewCrashReport({ id })).json ?? null;
  }

  async send(id: string): Promise<void> {
    if (this.sending.has(id)) return;
    this.sending.add(id);
    const summary = this.reports.find((r) => r.id === id);
    if (summary && !this.attempted.some((r) => r.id === id)) this.attempted.push(summary);
    this.outcomes.delete(id);
    try {
      const { outcome } = await sendCrashReport({ id });
      if (outcome !== 'busy') this.outcomes.set(id, outcome);
    } catch (error) {
      diagnose('the crash report could not be sent', error);
      this.outcomes.set(id, 'failed');
    } finally {
      this.sending.delete(id);
    }
    await this.refreshQuietly();
  }

  async discard(id: string): Promise<void> {
    this.handle(id);
    try {
      await discardCrashReport({ id });
    } catch (error) {
      diagnose('the crash report could not be discarded', error);
    }
    await this.refreshQuietly();
  }

  handle(id: string): void {
    this.handled.add(id);
  }

  wasDelivered(id: string): boolean {
    const outcome = this.outcomes.get(id);
    return outcome === 'sent' || outcome === 'gone';
  }

  /** Keeps a crash report for an error of the interface itself. */
  async recordUiError(frames: UiFrame[]): Promise<void> {
    const { reportId } = await recordUiError({ frames });
    if (reportId) this.fromThisRun.add(reportId);
    await this.refreshQuietly();
  }
}
