#include "engine/worker_pool.hpp"

#include "base/assert.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace engine {

namespace asio = boost::asio;

namespace {

/// Niceness of the worker threads, above the event loop's 0.
constexpr int workerNiceness = 10;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : Threads(threads) {
  // Without a thread, work handed to run() would wait forever and its request with it.
  ENGINE_ASSERT(threads > 0, "a worker pool has at least one thread");
}

WorkerPool::~WorkerPool() {
  stop();
}

asio::io_context::executor_type WorkerPool::executor() {
  const std::lock_guard<std::mutex> guard(Lock);
  if (!Pool) {
    auto pool = std::make_unique<Running>();
    pool->Work.emplace(pool->Context.get_executor());
    for (std::size_t i = 0; i < Threads; ++i) {
      pool->Threads.emplace_back([context = &pool->Context] {
        // Linux schedules threads one by one: this lowers only the calling thread. A refusal
        // leaves it at the loop's priority, which works as well, only less kindly.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), workerNiceness);
        context->run();
      });
    }
    Pool = std::move(pool);
  }
  return Pool->Context.get_executor();
}

void WorkerPool::stop() {
  std::unique_ptr<Running> pool;
  {
    const std::lock_guard<std::mutex> guard(Lock);
    pool = std::move(Pool);
  }
  if (!pool) {
    return;
  }
  pool->Work.reset();  // the work handed over runs to its end; then the threads end
  for (auto& thread : pool->Threads) {
    thread.join();
  }
}

WorkerPool& sharedWorkerPool() {
  static WorkerPool pool(2);
  return pool;
}

void stopSharedWorkerPool() {
  sharedWorkerPool().stop();
}

}  // namespace engine
