// Shared operations that open files and close failures.
import { tick } from 'svelte';
import { pickReportFile as pickReportFileCommand } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import { jobs } from './index';

/** The open-file dialog; resolves to the chosen path, or null when the user cancelled. */
export async function pickReportFile(): Promise<string | null> {
  return (await pickReportFileCommand({})).path ?? null;
}

/** The open-file dialog, then the chosen file queued. A failed dialog reaches the caller. */
export async function pickAndOpenReport(): Promise<void> {
  const path = await pickReportFile();
  if (path !== null) await queueReport(path);
}

/** Queues one file; a refusal is only logged. */
export async function queueReport(path: string): Promise<void> {
  try {
    await jobs.open(path);
  } catch (error) {
    diagnose('the report could not be queued', error);
  }
}

/** Queues the files in the given order, each after the previous `open_report` answered. */
export async function queueReports(paths: readonly string[]): Promise<void> {
  for (const path of paths) await queueReport(path);
}

/** Closes a job's failure and gives the keyboard back to the main area. */
export function dismissFailure(jobId: string): Promise<void> {
  jobs.dismiss(jobId);
  return focusMain();
}

/** After the views are up to date, moves the keyboard focus to the shell's main area. */
export async function focusMain(): Promise<void> {
  await tick();
  document.querySelector<HTMLElement>('main.main')?.focus();
}
