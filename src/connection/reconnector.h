// The port's re-opening worker: after the port's device went away, it tries
// to open the port again every so often until it opens or is told to stop.
//
// It owns its thread. Any thread may tell it to stop; only a thread that may
// wait for others (thread_role.h), and is not the worker itself, also waits
// for it to end. The worker checks its stop once more after it has taken the
// port's lifecycle lock, so a stop told before the lock was taken is never
// followed by an opening.
#pragma once

#include "connection/port_session.h"
#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace tev::connection {

class Reconnector {
public:
    explicit Reconnector(platform::Platform& platform) : platform_(platform) {}
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // How many stops were told so far: a start decided on a count that has
    // moved on since is refused.
    std::uint64_t Stops() const;
    // Takes worker (its thread already started) as the one that runs, unless
    // a stop was told since stops or another one runs; false: the caller
    // stops worker itself.
    bool Adopt(const std::shared_ptr<Worker>& worker, std::uint64_t stops);
    // Tells the running worker to stop, and waits for it when wait is set
    // and the caller is not that worker.
    void Stop(bool wait);
    bool Running() const;
    // The worker is done (it opened the port): a device that goes away
    // again starts a new one.
    void Finished(const Worker& worker);

private:
    platform::Platform& platform_;
    mutable std::mutex lock_;
    std::shared_ptr<Worker> worker_;
    std::uint64_t stops_ = 0;
};

}  // namespace tev::connection
