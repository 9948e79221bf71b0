// The web-view layer's IPC bridge, injected into the main page as `window.__qen_ipc`. Everything else in
// this folder reaches the backend through it; nothing outside this folder touches it.

export type Unsubscribe = () => Promise<void>;

export interface Bridge {
  /** Resolves with the command's JSON result; rejects with its JSON rejection value or a text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; the handler receives the payload. Resolves once the subscription holds. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe>;
}

declare global {
  interface Window {
    __qen_ipc?: Bridge;
  }
}

let replacement: Bridge | undefined;

/** Puts another bridge in place of the injected one (unit tests), or restores it with undefined. */
export function useBridge(bridge: Bridge | undefined): void {
  replacement = bridge;
}

function current(): Bridge {
  const bridge = replacement ?? (typeof window === 'undefined' ? undefined : window.__qen_ipc);
  if (!bridge) throw new Error('the IPC bridge is not there');
  return bridge;
}

/** One call; a missing bridge or a bridge that throws becomes a rejection, never a thrown error. */
export function invoke<T>(command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return current().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  try {
    return current().listen(event, (payload) => handler(payload as T));
  } catch (error) {
    return Promise.reject(error);
  }
}
