import type { JobStatus } from '$lib/ipc/types';

export type ReportView = 'viewers' | 'progress' | 'failure' | 'start';

/** Which one of its four views the report page shows. */
export function reportView(shownViewers: number, current: JobStatus | undefined, shownFailure: JobStatus | undefined): ReportView {
  if (shownViewers > 0) return 'viewers';
  if (current) return 'progress';
  if (shownFailure?.error) return 'failure';
  return 'start';
}
