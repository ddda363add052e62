#include "engine/worker_pool.hpp"

namespace engine {

namespace asio = boost::asio;

WorkerPool::WorkerPool(std::size_t threads) : Threads(threads) {}

WorkerPool::~WorkerPool() {
  stop();
}

asio::thread_pool::executor_type WorkerPool::executor() {
  const std::lock_guard<std::mutex> guard(Lock);
  if (!Pool) {
    Pool = std::make_unique<asio::thread_pool>(Threads);
  }
  return Pool->get_executor();
}

void WorkerPool::stop() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    const std::lock_guard<std::mutex> guard(Lock);
    pool = std::move(Pool);
  }
  if (pool) {
    pool->join();  // the work handed over runs to its end; then the threads end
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
