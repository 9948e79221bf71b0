// Files dragged over and dropped on the main web view. The interface filters nothing: folders and
// files of any type are passed on, and the job fails for what is not a report.
import { diagnose } from '$lib/ipc/diagnostics';
import { fileNameOf, type DragState } from '$lib/stores/drag.svelte';

export function dragEntered(drag: DragState, paths: readonly string[]): void {
  drag.names = paths.map(fileNameOf);
}

export function dragLeft(drag: DragState): void {
  drag.names = [];
}

/** A drop: the marker goes, the start screen comes, and the files are queued in drop order. */
export async function dropped(
  drag: DragState,
  paths: readonly string[],
  navigate: (path: string) => Promise<void>,
  queueReports: (paths: readonly string[]) => Promise<void>
): Promise<void> {
  drag.names = [];
  try {
    await navigate('/');
  } catch (error) {
    diagnose('could not show the start screen', error);
  }
  await queueReports(paths);
}
