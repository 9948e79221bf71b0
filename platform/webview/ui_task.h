#pragma once
// Awaiting the event-loop thread from a task of the asynchronous runtime: running a window operation
// there and awaiting its result, and native dialogs whose answer is handed back to the waiting task.

#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/channels.h"
#include "platform/runtime/task.h"
#include "platform/webview/webview.h"

namespace qen::webview {

// Runs `f(App&)` on the event-loop thread and resumes with what it returned; EventLoopEnded when the
// loop has ended, or ends before `f` ran. The calling thread is not blocked.
template <class F>
runtime::Task<Result<std::invoke_result_t<F, App&>>> on_ui(App app, F f) {
  using R = std::invoke_result_t<F, App&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto [tx, rx] = runtime::oneshot<Slot>();
  auto sender = std::make_shared<runtime::OneshotSender<Slot>>(std::move(tx));
  auto work = [sender, f = std::move(f)](App& a) mutable {
    if constexpr (std::is_void_v<R>) {
      f(a);
      sender->send(true);
    } else {
      sender->send(f(a));
    }
  };
  if (!app.post(std::move(work))) co_return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(Error{ErrorCode::EventLoopEnded, {}});
  if constexpr (std::is_void_v<R>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*got);
  }
}

enum class DialogFailure : std::uint8_t {
  NotShown,  // the dialog could not be posted to the event-loop thread
  NoAnswer,  // it ended without an answer (its owner or the application went first)
};

namespace detail {
// The answer travels in an optional: GCC 12 warns falsely about a bare enumeration in a coroutine frame.
template <class T, class Show>
runtime::Task<std::expected<T, DialogFailure>> await_dialog(App app, Show show) {
  auto [tx, rx] = runtime::oneshot<std::optional<T>>();
  auto sender = std::make_shared<runtime::OneshotSender<std::optional<T>>>(std::move(tx));
  auto work = [sender, show = std::move(show)](App& a) mutable {
    show(a, [sender](T answer) { sender->send(std::optional<T>(std::move(answer))); });
  };
  if (!app.post(std::move(work))) co_return std::unexpected(DialogFailure::NotShown);
  // The dialog's callback holds the only other reference to the sender; a dialog destroyed unanswered
  // drops it and closes the channel.
  sender.reset();
  auto got = co_await rx.recv();
  if (!got || !*got) co_return std::unexpected(DialogFailure::NoAnswer);
  co_return std::move(**got);
}
}  // namespace detail

inline runtime::Task<std::expected<MessageAnswer, DialogFailure>> ask(App app, MessageDialog dialog) {
  auto show = [dialog = std::move(dialog)](App& a, auto done) mutable {
    a.message_dialog(std::move(dialog), std::move(done));
  };
  return detail::await_dialog<MessageAnswer>(std::move(app), std::move(show));
}

inline runtime::Task<std::expected<std::optional<std::filesystem::path>, DialogFailure>> choose_file(
    App app, FileDialog dialog) {
  auto show = [dialog = std::move(dialog)](App& a, auto done) mutable {
    a.file_dialog(std::move(dialog), std::move(done));
  };
  return detail::await_dialog<std::optional<std::filesystem::path>>(std::move(app), std::move(show));
}

}  // namespace qen::webview
