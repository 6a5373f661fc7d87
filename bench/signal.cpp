// Cost of one emission to three slots, delivered on the loop, and of one promise round trip.
// The payload is built once per emission and shared by the three deliveries, never copied.

#include "zq/asio/resource-base.h"
#include "zq/promise.h"
#include "zq/signal.h"
#include "zq/system.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace {

struct Loop {
    boost::asio::io_context ioContext;
    zq::asio::ResourceContextData data;
    zq::asio::ResourceContext context{data, ioContext, zq::system(), std::this_thread::get_id()};
    zq::asio::ResourceBase owner{context.root(), "owner"};
};

void BM_EmitBoxToThreeSlots(benchmark::State& state) {
    Loop loop;
    zq::Signal<zq::Box<std::string>> signal;
    std::size_t received = 0;
    auto count = [&](zq::Box<std::string>&& value) { received += value->size(); };
    zq::Slot<zq::Box<std::string>> a{signal, loop.owner, count}, b{signal, loop.owner, count},
        c{signal, loop.owner, count};
    for (auto _ : state) {
        signal.emit(zq::Box<std::string>(std::string(std::size_t(state.range(0)), 'x')));
        loop.ioContext.poll();
        loop.ioContext.restart();
    }
    benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_EmitBoxToThreeSlots)->Arg(16)->Arg(64 * 1024);

void BM_PromiseRoundTrip(benchmark::State& state) {
    Loop loop;
    int completed = 0;
    for (auto _ : state) {
        {
            auto promise = std::make_unique<zq::Promise<int>>(loop.ioContext, [&](std::optional<int> r) {
                completed += r.value_or(0);
            });
            promise->result = 1;
        }
        loop.ioContext.poll();
        loop.ioContext.restart();
    }
    benchmark::DoNotOptimize(completed);
}
BENCHMARK(BM_PromiseRoundTrip);

} // namespace
