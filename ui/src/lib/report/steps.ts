// The three steps the progress and failure views show for a job.
import * as t from '$lib/i18n/texts';
import type { JobStatus } from '$lib/ipc/types';

export type StepState = 'done' | 'active' | 'todo' | 'error';

export interface Step {
  id: 'check' | 'taxonomy' | 'viewer';
  label: string;
  state: StepState;
  /** The state in words, for assistive technology. */
  status: string;
}

const ORDER = ['check', 'taxonomy', 'viewer'] as const;

export function progressSteps(job: JobStatus): Step[] {
  const step = job.step === 'taxonomyDownload' ? 'taxonomy' : (job.step ?? 'check');
  const position = ORDER.indexOf(step);
  return ORDER.map((id, index) => {
    const state: StepState =
      index < position ? 'done' : index > position ? 'todo' : job.state === 'failed' ? 'error' : 'active';
    const label =
      id === 'check'
        ? t.progress_step_check()
        : id === 'viewer'
          ? t.progress_step_viewer()
          : job.step === 'taxonomyDownload'
            ? t.progress_step_taxonomyDownload()
            : t.progress_step_taxonomy();
    const status = {
      done: t.progress_state_done,
      active: t.progress_state_active,
      todo: t.progress_state_todo,
      error: t.progress_state_error
    }[state]();
    return { id, label, state, status };
  });
}
