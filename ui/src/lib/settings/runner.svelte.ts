// The action runner of a settings section: one action at a time per section, its key shown busy, and
// the sentence of the last failure.
import { actionFailureText } from '$lib/ipc/errors';
import { diagnose } from '$lib/ipc/diagnostics';

export class SectionRunner {
  busy = $state<string | null>(null);
  failure = $state<string | null>(null);

  /** Runs the action under its key, unless an action of this section runs already. */
  async run(key: string, action: () => Promise<void>): Promise<void> {
    if (this.busy !== null) return;
    this.busy = key;
    this.failure = null;
    try {
      await action();
    } catch (error) {
      diagnose('the settings action failed', error);
      this.failure = actionFailureText(error);
    } finally {
      this.busy = null;
    }
  }
}
