/*
 * Races two tasks with Asio's `||` operator, and separately turns a cancellation recorded on the
 * calling task into an exception.
 */
#include "platform/runtime/cancellation.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace qen::runtime {

namespace detail {

Task<bool> race_first(Task<void> op, Task<void> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(op) || std::move(other);
  auto r = co_await std::move(racing);
  // The variant's index tells which branch won, 0 being `op`; with both void there is no result to
  // pass on.
  co_return r.index() == 0;
}

}  // namespace detail

Task<void> unwind_if_cancelled() {
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace qen::runtime
