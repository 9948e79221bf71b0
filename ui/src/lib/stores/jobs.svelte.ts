// The open-report jobs of this run, their questions to the user and their failures.
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { answerConsent, cancelJob, chooseReport, openReport } from '$lib/ipc/commands';
import {
  onConsentRequested,
  onJobChanged,
  onJobStarted,
  onReportChoiceRequested,
  type Unsubscribe
} from '$lib/ipc/events';
import type {
  ConsentDecision,
  ConsentRequest,
  JobStarted,
  JobState,
  JobStatus,
  ReportChoiceRequest
} from '$lib/ipc/types';

export function isFinal(state: JobState): boolean {
  return state === 'done' || state === 'failed' || state === 'cancelled';
}

export class JobsStore {
  /** Job id to its latest status, in order of first arrival. */
  readonly byId = new SvelteMap<string, JobStatus>();
  readonly names = new SvelteMap<string, string>();
  readonly paths = new SvelteMap<string, string>();
  consents = $state<ConsentRequest[]>([]);
  choices = $state<ReportChoiceRequest[]>([]);
  readonly answering = new SvelteSet<string>();
  /** Every host a job asked about, in order of first asking, without repeats. */
  readonly askedHosts = new SvelteMap<string, string[]>();
  readonly dismissed = new SvelteSet<string>();
  lastFinishedId = $state<string | null>(null);
  chosenFailureId = $state<string | null>(null);

  readonly unfinished = $derived([...this.byId.values()].filter((s) => !isFinal(s.state)));
  readonly current = $derived(this.unfinished.find((s) => s.state !== 'queued'));
  readonly failed = $derived(
    [...this.byId.values()].filter((s) => s.state === 'failed' && s.error !== undefined && !this.dismissed.has(s.jobId))
  );
  readonly latestFailure = $derived(this.failed.find((s) => s.jobId === this.lastFinishedId));
  readonly shownFailure = $derived(this.failed.find((s) => s.jobId === this.chosenFailureId) ?? this.latestFailure);

  listen(): Promise<Unsubscribe>[] {
    return [
      onJobStarted((p) => this.started(p)),
      onJobChanged((s) => this.changed(s)),
      onConsentRequested((c) => this.consentRequested(c)),
      onReportChoiceRequested((c) => this.choiceRequested(c))
    ];
  }

  started(payload: JobStarted): void {
    this.names.set(payload.jobId, payload.fileName);
    this.paths.set(payload.jobId, payload.path);
  }

  changed(status: JobStatus): void {
    const previous = this.byId.get(status.jobId)?.state ?? 'queued';
    this.byId.set(status.jobId, status);
    if (isFinal(status.state) && !isFinal(previous)) {
      this.dropQuestions(status.jobId);
      this.lastFinishedId = status.jobId;
      this.chosenFailureId = null;
    }
  }

  consentRequested(consent: ConsentRequest): void {
    this.consents.push(consent);
    const asked = this.askedHosts.get(consent.jobId) ?? [];
    const added = consent.hosts.filter((h, i) => !asked.includes(h) && consent.hosts.indexOf(h) === i);
    this.askedHosts.set(consent.jobId, [...asked, ...added]);
  }

  choiceRequested(choice: ReportChoiceRequest): void {
    this.choices.push(choice);
  }

  async open(path: string): Promise<string> {
    const { jobId } = await openReport({ path });
    return jobId;
  }

  cancel(jobId: string): Promise<void> {
    return cancelJob({ jobId });
  }

  /** Opens the failed job's file again, then closes its failure; resolves to the new job's id. */
  async retry(jobId: string): Promise<string> {
    const path = this.paths.get(jobId);
    if (path === undefined) throw new Error(`no path for job ${jobId}`);
    const next = await this.open(path);
    this.dismiss(jobId);
    return next;
  }

  answer(consent: ConsentRequest, decision: ConsentDecision): Promise<void> {
    return this.whileAnswering(consent.jobId, async () => {
      await answerConsent({ jobId: consent.jobId, consentId: consent.consentId, decision });
      this.consents = this.consents.filter((c) => c.consentId !== consent.consentId);
    });
  }

  choose(choice: ReportChoiceRequest, reportPath: string): Promise<void> {
    return this.whileAnswering(choice.jobId, async () => {
      await chooseReport({ jobId: choice.jobId, reportPath });
      this.choices = this.choices.filter((c) => c.jobId !== choice.jobId);
    });
  }

  /** One answer per job on its way at a time; a second one while the first travels is ignored. */
  async whileAnswering(jobId: string, action: () => Promise<void>): Promise<void> {
    if (this.answering.has(jobId)) return;
    this.answering.add(jobId);
    try {
      await action();
    } finally {
      this.answering.delete(jobId);
    }
  }

  dropQuestions(jobId: string): void {
    this.consents = this.consents.filter((c) => c.jobId !== jobId);
    this.choices = this.choices.filter((c) => c.jobId !== jobId);
  }

  showFailure(jobId: string): void {
    this.chosenFailureId = jobId;
  }

  dismiss(jobId: string): void {
    this.dismissed.add(jobId);
  }
}
