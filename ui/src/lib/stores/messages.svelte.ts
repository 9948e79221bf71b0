// The maker's messages, already in the interface's language.
import { dismissMessage, listMessages, openMessageLink } from '$lib/ipc/commands';
import { diagnose } from '$lib/ipc/diagnostics';
import { onMessagesChanged, type Unsubscribe } from '$lib/ipc/events';
import type { MessageItem } from '$lib/ipc/types';

export class MessagesStore {
  items = $state<MessageItem[]>([]);
  failed = $state(false);

  readonly unread = $derived(this.items.filter((m) => !m.dismissed));

  listen(): Promise<Unsubscribe>[] {
    // A failed read here is left unhandled on purpose; the UI error capture reports it.
    return [onMessagesChanged(() => void this.refresh())];
  }

  async refresh(): Promise<void> {
    this.items = (await listMessages({})).messages;
  }

  dismiss(id: string): Promise<void> {
    return this.attempt(async () => {
      await dismissMessage({ id });
      await this.refresh();
    });
  }

  openLink(id: string): Promise<void> {
    return this.attempt(() => openMessageLink({ id }));
  }

  /** A message action never rejects: a failure is logged and shown through `failed`. */
  private async attempt(action: () => Promise<void>): Promise<void> {
    this.failed = false;
    try {
      await action();
    } catch (error) {
      diagnose('the message action failed', error);
      this.failed = true;
    }
  }
}
