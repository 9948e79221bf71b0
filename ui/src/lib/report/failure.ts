// What the failure view says for each error code, and which actions it offers.
import * as t from '$lib/i18n/texts';
import { diagnose } from '$lib/ipc/diagnostics';
import type { ErrorInfo, Language } from '$lib/ipc/types';
import { formatBytes } from '$lib/format';

export type FailureActionKind = 'close' | 'retry' | 'chooseFile' | 'clearCache';

export interface FailureContent {
  title: string;
  body: string;
  hint?: string;
  actions: { kind: FailureActionKind; label: string }[];
}

export interface FailureFacts {
  /** The job's file name from job-started; empty when it was missed. */
  fileName: string;
  /** The hosts the job asked consent for. */
  askedHosts: readonly string[];
  language: Language;
}

export function failureContentFor(error: ErrorInfo, facts: FailureFacts): FailureContent {
  const close = { kind: 'close' as const, label: t.error_close() };
  const hostList = error.params.hosts && error.params.hosts.length > 0 ? error.params.hosts : facts.askedHosts;
  const host = hostList.join(', ');
  switch (error.code) {
    case 'NOT_AN_IXBRL_REPORT':
      return {
        title: t.error_notIxbrl_title(),
        body: t.error_notIxbrl_body({ fileName: facts.fileName }),
        actions: [{ kind: 'chooseFile', label: t.error_notIxbrl_action() }, close]
      };
    case 'INVALID_ARCHIVE': {
      let body: string;
      if (typeof error.params.bytes === 'number') {
        body = t.error_invalidArchive_body({ maxSize: formatBytes(error.params.bytes, facts.language) });
      } else {
        diagnose('INVALID_ARCHIVE came without the archive limit');
        body = t.error_invalidArchive_bodyWithoutLimit();
      }
      return {
        title: t.error_invalidArchive_title(),
        body,
        actions: [{ kind: 'chooseFile', label: t.error_invalidArchive_action() }, close]
      };
    }
    case 'TAXONOMY_DOWNLOAD_FAILED':
      return {
        title: t.error_downloadFailed_title(),
        body: t.error_downloadFailed_body({ host }),
        actions: [{ kind: 'retry', label: t.error_downloadFailed_action() }, close]
      };
    case 'TAXONOMY_UNAVAILABLE':
      return {
        title: t.error_taxonomyUnavailable_title(),
        body: t.error_taxonomyUnavailable_body({ host }),
        hint: t.error_taxonomyUnavailable_hint(),
        actions: [{ kind: 'retry', label: t.error_taxonomyUnavailable_action() }, close]
      };
    case 'TAXONOMY_INCOMPLETE':
      return {
        title: t.error_taxonomyIncomplete_title(),
        body: t.error_taxonomyIncomplete_body(),
        actions: [{ kind: 'retry', label: t.error_taxonomyIncomplete_action() }, close]
      };
    case 'DISK_FULL':
      return {
        title: t.error_diskFull_title(),
        body: t.error_diskFull_body(),
        actions: [
          { kind: 'clearCache', label: t.error_diskFull_action() },
          { kind: 'retry', label: t.error_diskFull_retry() },
          close
        ]
      };
    case 'UPDATE_REQUIRED':
      return { title: t.update_required_title(), body: t.update_required_body(), actions: [close] };
    case 'JOBS_RUNNING':
      return { title: t.error_jobsRunning_title(), body: t.error_jobsRunning_body(), actions: [close] };
    case 'PROCESSING_FAILED':
    case 'INTERNAL_ERROR':
    default:
      return {
        title: t.error_processingFailed_title(),
        body: t.error_processingFailed_body(),
        actions: [{ kind: 'retry', label: t.error_processingFailed_action() }, close]
      };
  }
}
