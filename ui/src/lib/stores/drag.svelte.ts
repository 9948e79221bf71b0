// The file names being dragged over the window; empty when nothing is dragged.
export class DragState {
  names = $state<string[]>([]);
}

/** The last segment of a path, split at "/" and "\". */
export function fileNameOf(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}
