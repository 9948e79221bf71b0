// The capture of the interface's own unexpected errors. Only function names and line numbers leave the
// page: no message, path or column.
import { diagnose } from './diagnostics';
import type { UiFrame } from './types';

/** At most this many errors are reported per installation (a page load). */
export const MAX_REPORTS = 3;

const LOCATION = /:(\d+):\d+\)?$/;
const NAME = /^[\w$.<>]+$/;

function frameName(line: string): string {
  let name: string;
  if (line.startsWith('at ')) {
    const open = line.indexOf(' (');
    if (open < 0) return '';
    name = line.slice(3, open);
    for (;;) {
      if (name.startsWith('async ')) name = name.slice(6);
      else if (name.startsWith('new ')) name = name.slice(4);
      else break;
    }
  } else {
    const at = line.indexOf('@');
    name = at < 0 ? '' : line.slice(0, at);
  }
  return NAME.test(name) ? name : '';
}

/** The frames of a stack text, in stack order: one per line that ends in a line and column number. */
export function parseStack(stack: string): UiFrame[] {
  const frames: UiFrame[] = [];
  for (const raw of stack.split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    const location = LOCATION.exec(line);
    if (!location) continue;
    frames.push({ function: frameName(line), line: Number(location[1]) });
  }
  return frames;
}

/** The frames of a thrown or rejected value; a value without a usable stack has none. */
export function framesOf(value: unknown): UiFrame[] {
  if (value instanceof Error && typeof value.stack === 'string' && value.stack !== '') return parseStack(value.stack);
  return [];
}

/**
 * Reports the window's uncaught errors and unhandled rejections, at most MAX_REPORTS of them, each as
 * its frame list. Returns the removal of the capture.
 */
export function captureUiErrors(
  report: (frames: UiFrame[]) => Promise<unknown> | unknown,
  target: EventTarget = window
): () => void {
  let count = 0;
  const take = (value: unknown) => {
    if (count >= MAX_REPORTS) return;
    count += 1;
    const frames = framesOf(value);
    // A failed report must not become an unhandled rejection of its own.
    Promise.resolve()
      .then(() => report(frames))
      .catch((error) => diagnose('the UI error could not be kept', error));
  };
  const onError = (event: Event) => take((event as ErrorEvent).error);
  const onRejection = (event: Event) => take((event as PromiseRejectionEvent).reason);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}
