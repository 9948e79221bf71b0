#pragma once
// Telling a cancelled wait from a failed one, for the egress tasks that turn failures into values.
//
// A wait that is cancelled does not end with one error code: a timer ends with `operation_aborted`, a
// channel (everything built on `runtime::Notifier`) with `channel_cancelled`. Code that catches a
// failure to report it as a value asks the task's cancellation state instead, and a cancelled task
// unwinds with `operation_aborted`, the code every caller of the egress tasks treats as cancellation.

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/runtime/task.h"

namespace qen::egress {

// Throws `operation_aborted` when the awaiting task has been cancelled; returns otherwise.
inline runtime::Task<void> unwind_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace qen::egress
