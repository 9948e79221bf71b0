// A scripted stand-in for the web-view layer's IPC bridge in the Vitest suite: records every call and
// subscription, answers each command by a script (resolving to undefined when none is set) and delivers
// events to the subscribed handlers.
import type { Bridge, Unsubscribe } from '$lib/ipc/bridge';

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  readonly calls: Call[] = [];
  readonly log: string[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();
  private held: (() => void)[] | null = null;

  /** Scripts a command: a function of the call's arguments, or a fixed value. Throwing rejects. */
  answer(command: string, answer: Answer | unknown): this {
    this.answers.set(command, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  /** Rejects every call of a command with the given value. */
  reject(command: string, value: unknown): this {
    return this.answer(command, () => Promise.reject(value));
  }

  /** Holds every subscription's confirmation until the returned function is called. */
  holdSubscriptions(): () => void {
    this.held = [];
    return () => {
      const waiting = this.held ?? [];
      this.held = null;
      for (const confirm of waiting) confirm();
    };
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    this.log.push(`invoke ${command}`);
    const answer = this.answers.get(command);
    try {
      return Promise.resolve(answer ? answer(args) : undefined);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
    this.log.push(`listen ${event}`);
    const unsubscribe: Unsubscribe = async () => {
      this.handlers.get(event)?.delete(handler);
      this.log.push(`unlisten ${event}`);
    };
    const confirm = () => {
      let set = this.handlers.get(event);
      if (!set) this.handlers.set(event, (set = new Set()));
      set.add(handler);
    };
    if (this.held) {
      return new Promise((resolve) => this.held!.push(() => (confirm(), resolve(unsubscribe))));
    }
    confirm();
    return Promise.resolve(unsubscribe);
  }

  emit(event: string, payload: unknown = {}): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  /** The arguments' `request` of every call of a command, in call order. */
  requests(command: string): unknown[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args.request);
  }
}

/** Lets every promise callback that is already queued run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

/** A promise with its resolve and reject at hand. */
export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
