// Fan-out of the broadcast channel: one sender, N receivers draining concurrently.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>

#include "platform/runtime/channels.h"
#include "platform/runtime/runtime.h"

namespace qen::runtime {
namespace {

void BM_BroadcastFanOut(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  constexpr int kMessages = 10000;
  Runtime rt(4);
  for (auto _ : state) {
    auto [tx, first] = broadcast<int>(256);
    std::vector<BroadcastReceiver<int>> rxs;
    rxs.push_back(std::move(first));
    // Starts at 1 because the channel came with its first receiver. The vector must be full before
    // the spawns below: each coroutine keeps a reference to its element, which a later growth
    // could move.
    for (int i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());
    std::vector<std::future<long>> done;
    for (auto& rx : rxs) {
      done.push_back(asio::co_spawn(rt.make_strand(), [](BroadcastReceiver<int>& r) -> Task<long> {
        long got = 0;
        for (;;) {
          // An error other than Closed doesn't end the loop; the coroutine just receives again, so
          // got counts only real messages.
          auto m = co_await r.recv();
          if (m) {
            ++got;
          } else if (m.error().kind == RecvError::Kind::Closed) {
            co_return got;
          }
        }
      }(rx), asio::use_future));
    }
    {
      // Moved into this block so the sender dies at its end; receivers return only on Closed, and
      // the get() calls below wait for them.
      auto sender = std::move(tx);
      for (int i = 0; i < kMessages; ++i) sender.send(i);
    }
    long total = 0;
    for (auto& f : done) total += f.get();
    benchmark::DoNotOptimize(total);
  }
  // Counts nominal deliveries: 8 receivers give 10000 * 8 = 80,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * kMessages * receivers);
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace qen::runtime

BENCHMARK_MAIN();
