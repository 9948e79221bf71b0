#include "platform/runtime/cancellation.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qen::runtime::detail {

Task<bool> race_first(Task<void> op, Task<void> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(op) || std::move(other);
  auto r = co_await std::move(racing);
  co_return r.index() == 0;
}

}  // namespace qen::runtime::detail
