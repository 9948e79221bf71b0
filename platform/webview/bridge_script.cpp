/*
 * Keeps the page side of the IPC bridge as one JavaScript text. In the page, invoke posts a
 * command and unwraps the answer into a result or a thrown error. listen stores its callback under
 * a number, sends that number with the subscription, and later gets events through deliver, which
 * looks the number up and parses the message. The callback map and its counter live in the
 * script's closure, so the numbers mean nothing to another page.
 */
#include "platform/webview/bridge_script.h"

namespace qen::webview {

std::string_view bridge_script() {
  // The script returns at once if the bridge is already defined or the "qen" message handler is
  // absent, so the handler must be registered before the script runs. Static storage keeps the
  // returned view valid.
  static constexpr std::string_view script = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__qen_ipc')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.qen;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const has = Object.prototype.hasOwnProperty;
  const callbacks = new Map();
  let nextCallback = 1;
  const invoke = (cmd, args) =>
    post({cmd: String(cmd), args: args === undefined ? {} : args}).then((answer) => {
      if (answer !== null && typeof answer === 'object' && has.call(answer, 'ok')) return answer.ok;
      throw answer !== null && typeof answer === 'object' && has.call(answer, 'err') ? answer.err : answer;
    });
  const transformCallback = (fn, once) => {
    const id = nextCallback++;
    callbacks.set(id, {fn, once: !!once});
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const deliver = (id, message) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(JSON.parse(message));
  };
  const listen = async (event, fn) => {
    const handlerId = transformCallback((message) => fn(message.payload), false);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', {event, target: {kind: 'Any'}, handler: handlerId});
    } catch (e) {
      unregisterCallback(handlerId);
      throw e;
    }
    return async () => {
      unregisterCallback(handlerId);
      await invoke('plugin:event|unlisten', {event, eventId});
    };
  };
  Object.defineProperty(window, '__qen_ipc', {
    value: Object.freeze({invoke, listen, transformCallback, unregisterCallback, deliver}),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
  return script;
}

}  // namespace qen::webview
