#pragma once
// The page side of the IPC bridge, injected at document start into the top frame of every web view.
//
// It defines `window.__qen_ipc`, frozen:
//   invoke(command, args) -> Promise    resolves with the command's result, rejects with its rejection
//                                       value (the command's own JSON value, or a text from the layer)
//   listen(event, handler) -> Promise<unlisten>   subscribes through "plugin:event|listen"; the handler
//                                       gets the event's payload
//   transformCallback(fn, once) -> id, unregisterCallback(id)   callback handles for listen
//   deliver(id, messageJson)            used by the layer to hand an event ({event, id, payload}) to a
//                                       callback
// Calls travel as {cmd, args} through the script message handler "qen"; the layer answers with
// {ok: value} or {err: value}.

#include <string_view>

namespace qen::webview {

inline constexpr std::string_view kMessageHandlerName = "qen";

std::string_view bridge_script();

}  // namespace qen::webview
