// Costs of the platform's basic hand-overs.
#include <benchmark/benchmark.h>

#include <future>

#include "platform/BlockingQueue.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"

namespace {

using namespace Varendal::Platform;

// One awaited hop: a coroutine on the scheduler's thread awaits a task completed
// on another thread, and resumes on the scheduler's thread again.
Task<> HopLoop(std::int64_t hops, BlockingQueue<TaskCompletionSource<>*>* completer) {
    for (std::int64_t i = 0; i < hops; ++i) {
        // Each hop has its own source, held in the coroutine's frame; only its address goes
        // through the queue.
        TaskCompletionSource<> source;
        // Taken before the source is queued, because the completer may set the result as soon as
        // Add has published the pointer.
        Task<> task = source.GetTask();
        completer->Add(&source);
        co_await std::move(task);
    }
}

void BM_AwaitedHopThroughSerialScheduler(benchmark::State& state) {
    SerialTaskScheduler scheduler;
    BlockingQueue<TaskCompletionSource<>*> requests;
    std::thread completer([&] {
        TaskCompletionSource<>* source = nullptr;
        while (requests.TryTake(source, BlockingQueue<TaskCompletionSource<>*>::Infinite)) {
            // A null pointer is the stop signal; the infinite wait above would otherwise keep this
            // thread blocked once the requests end.
            if (source == nullptr) {
                return;
            }
            source->SetResult();
        }
    });
    const std::int64_t hops = 10000;
    for (auto _ : state) {
        std::promise<Task<>> started;
        scheduler.Post([&] { started.set_value(HopLoop(hops, &requests)); });
        // The first get() waits until the posted call has handed back the coroutine's task, the
        // second Get() until all 10,000 hops are done.
        started.get_future().get().Get();
    }
    // Queued only after every HopLoop has ended, so no request can be left behind it; without it
    // the join would not return.
    requests.Add(nullptr);
    completer.join();
    state.SetItemsProcessed(state.iterations() * hops);
}
// Wall-clock time, since much of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_AwaitedHopThroughSerialScheduler)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hop for a coroutine without scheduler: it resumes on the thread pool,
// never on the completing thread.
void BM_AwaitedHopWithoutScheduler(benchmark::State& state) {
    BlockingQueue<TaskCompletionSource<>*> requests;
    std::thread completer([&] {
        TaskCompletionSource<>* source = nullptr;
        while (requests.TryTake(source, BlockingQueue<TaskCompletionSource<>*>::Infinite)) {
            if (source == nullptr) {
                return;
            }
            source->SetResult();
        }
    });
    const std::int64_t hops = 10000;
    for (auto _ : state) {
        // Called directly on the benchmark's thread, which then blocks in Get() until the last
        // hop.
        HopLoop(hops, &requests).Get();
    }
    requests.Add(nullptr);
    completer.join();
    state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(BM_AwaitedHopWithoutScheduler)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingQueueAddTake(benchmark::State& state) {
    BlockingQueue<int> queue;
    int item = 0;
    for (auto _ : state) {
        // Added and taken on one thread, so the item is already there and no wake-up of another
        // thread is measured.
        queue.Add(1);
        queue.TryTake(item);
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingQueueAddTake);

void BM_BlockingQueueAcrossThreads(benchmark::State& state) {
    BlockingQueue<int> queue;
    const int count = 100000;
    for (auto _ : state) {
        // Starting and joining the producer falls inside the timed loop, its cost spread over
        // 100,000 items.
        std::thread producer([&] {
            for (int i = 0; i < count; ++i) {
                queue.Add(i);
            }
        });
        int item = 0;
        // Takes as many items as the producer adds, so the queue is empty again for the next
        // iteration.
        for (int i = 0; i < count; ++i) {
            queue.TryTake(item, BlockingQueue<int>::Infinite);
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BlockingQueueAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
