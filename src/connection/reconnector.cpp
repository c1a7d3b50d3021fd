/*
 * Keeps one re-opening worker on record, changing its pointer and the stop count under one lock so
 * that a start cannot overlook a stop.
 */
#include "connection/reconnector.h"

namespace tev::connection {

std::uint64_t Reconnector::Stops() const {
    std::lock_guard<std::mutex> lock(lock_);
    return stops_;
}

bool Reconnector::Adopt(const std::shared_ptr<Worker>& worker, std::uint64_t stops) {
    std::lock_guard<std::mutex> lock(lock_);
    // If the caller read 3 and a Stop followed, stops_ is 4 and the worker is refused.
    if (stops_ != stops || (worker_ != nullptr && worker_->Running())) return false;
    worker_ = worker;
    return true;
}

void Reconnector::Stop(bool wait) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> lock(lock_);
        ++stops_;
        // Moved out so the wait below runs unlocked: a worker calling Finished needs this lock.
        worker = std::move(worker_);
        worker_.reset();
    }
    if (worker == nullptr) return;
    worker->running.store(0);
    platform_.sync.SetEvent(worker->stopEvent.Get());
    if (wait && worker->thread.Valid() && worker->threadId != platform_.threads.CurrentThreadId()) {
        platform_.sync.WaitForSingleObject(worker->thread.Get(), INFINITE);
    }
}

bool Reconnector::Running() const {
    std::lock_guard<std::mutex> lock(lock_);
    return worker_ != nullptr && worker_->Running();
}

void Reconnector::Finished(const Worker& worker) {
    std::lock_guard<std::mutex> lock(lock_);
    // A worker already replaced or stopped must not mark its successor as ended.
    if (worker_.get() == &worker) worker_->running.store(0);
}

}  // namespace tev::connection
