/*
 * Watches the registry's device map on a thread of its own and calls the host's proc for each port
 * that comes or goes. Set starts, redirects or ends the watch; the thread's Loop takes a look,
 * compares it with the last one and passes the differences through Announce to Call. lock_ guards
 * the proc, its context and the active run, and is not held while the proc runs. Each start gets a
 * fresh Run, so a thread still ending cannot speak for a newer watch.
 */
#include "ports/port_change_watcher.h"

#include "connection/thread_role.h"
#include "discovery/device_identity.h"
#include "discovery/port_identities.h"
#include "platform/owners.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

namespace tev::ports {
namespace {

// Watched with its subtree, so a subkey created after the start is noticed too.
constexpr char kDeviceMapRoot[] = "HARDWARE\\DEVICEMAP";

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // toupper is defined only for unsigned char values and EOF; a negative plain char would be
        // out of range.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& other : names) {
        if (SameName(other, name)) return true;
    }
    return false;
}

void SortByComNumber(std::vector<std::string>& names) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // By text alone COM10 would come before COM3; text only breaks ties between equal numbers.
        unsigned int na = discovery::ComNumber(a.c_str()), nb = discovery::ComNumber(b.c_str());
        return na != nb ? na < nb : a < b;
    });
}

}  // namespace

// Ignores case and order and drops duplicates. Example: before {COM3, COM10} and after {com3,
// COM12, COM2} give removed {COM10} and arrived {COM2, COM12}.
PortChanges ComparePortNames(const std::vector<std::string>& before,
                             const std::vector<std::string>& after) {
    PortChanges changes;
    for (const std::string& name : before) {
        if (!Contains(after, name) && !Contains(changes.removed, name)) changes.removed.push_back(name);
    }
    for (const std::string& name : after) {
        if (!Contains(before, name) && !Contains(changes.arrived, name)) changes.arrived.push_back(name);
    }
    SortByComNumber(changes.removed);
    SortByComNumber(changes.arrived);
    return changes;
}

// One watch from start to end, shared by the watcher and its thread, so the handles last until
// both let go.
struct PortChangeWatcher::Run {
    // Not owned: the watcher must outlive the thread, which calls Loop through it.
    PortChangeWatcher* owner = nullptr;
    platform::OwnedHandle stop;
    platform::OwnedHandle change;
    platform::OwnedHandle thread;
    DWORD threadId = 0;
    // Filled by Set before the thread starts, then used by the thread alone, so it needs no lock.
    std::vector<std::string> known;  // the map as last looked at
};

struct PortChangeWatcher::RunStart {
    std::shared_ptr<Run> run;
};

PortChangeWatcher::~PortChangeWatcher() = default;

// Returns 0 when the events, the start block or the thread could not be had; no watch is active
// then.
int PortChangeWatcher::Set(PortChangeProc proc, void* context) {
    platform::SyncApi& sync = platform_.sync;
    std::shared_ptr<Run> waitFor;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Threads that ended by themselves since.
        stopped_.erase(std::remove_if(stopped_.begin(), stopped_.end(),
                                      [&](const std::shared_ptr<Run>& run) {
                                          return sync.WaitForSingleObject(run->thread.Get(), 0) ==
                                                 WAIT_OBJECT_0;
                                      }),
                       stopped_.end());
        // A running watch only gets the new proc and context. Its thread and list of known ports
        // stay, so attached ports are not announced afresh.
        if (proc != nullptr && active_ != nullptr) {
            proc_ = proc;
            context_ = context;
            return 1;
        }
        if (proc == nullptr) {
            proc_ = nullptr;
            context_ = nullptr;
            if (active_ == nullptr) return 1;
            sync.SetEvent(active_->stop.Get());
            std::shared_ptr<Run> run = std::move(active_);
            active_.reset();
            // A thread cannot wait for its own end, which would happen when the proc itself calls
            // Set. Then, and where waiting is not allowed, the run is parked and a later Set drops
            // it once its thread has ended; this call may return with the thread still running.
            const bool self = run->threadId == platform_.threads.CurrentThreadId();
            if (!self && connection::ThreadRole::MayWaitForOthers()) {
                waitFor = run;
            } else {
                stopped_.push_back(run);
            }
        } else {
            auto run = std::make_shared<Run>();
            run->owner = this;
            // stop is manual-reset and stays signalled for good; change resets itself when a wait
            // takes it.
            run->stop = platform::OwnedHandle(sync, sync.CreateEventObject(TRUE, FALSE));
            run->change = platform::OwnedHandle(sync, sync.CreateEventObject(FALSE, FALSE));
            if (!run->stop.Valid() || !run->change.Valid()) return 0;
            // The ports attached now are the ones not announced; the thread
            // compares its first look with them, so a port that comes in
            // before the thread runs is still announced.
            discovery::ListDeviceMapNames(platform_, run->known);
            // Freed by the thread once it runs, or below if it cannot be started.
            auto* start = new (std::nothrow) RunStart{run};
            if (start == nullptr) return 0;
            proc_ = proc;
            context_ = context;
            active_ = run;
            // lock_ is still held, so the new thread's first Call waits until threadId and thread
            // are filled in.
            HANDLE thread = platform_.threads.StartThread(&PortChangeWatcher::ThreadProc, start,
                                                          THREAD_PRIORITY_NORMAL, &run->threadId);
            if (thread == nullptr) {
                delete start;
                active_.reset();
                proc_ = nullptr;
                context_ = nullptr;
                return 0;
            }
            run->thread = platform::OwnedHandle(sync, thread);
            return 1;
        }
    }
    // Outside the lock: the thread takes it to read the proc, and a call of
    // the proc in progress must be able to end.
    if (waitFor != nullptr) sync.WaitForSingleObject(waitFor->thread.Get(), INFINITE);
    return 1;
}

DWORD PortChangeWatcher::ThreadProc(void* argument) {
    std::shared_ptr<Run> run = static_cast<RunStart*>(argument)->run;
    delete static_cast<RunStart*>(argument);
    connection::ThreadRole::MarkWorker(true);
    try {
        run->owner->Loop(run);
    } catch (...) {
        // Out of memory while listing: the notices end, the host's calls
        // keep working.
    }
    connection::ThreadRole::MarkWorker(false);
    return 0;
}

void PortChangeWatcher::Loop(const std::shared_ptr<Run>& run) {
    platform::RegistryApi& registry = platform_.registry;
    platform::OwnedRegKey map(registry);
    HKEY* slot = map.Receive();
    // Without the key the loop still works, looking again every kFallbackLookMs.
    if (registry.RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDeviceMapRoot, KEY_NOTIFY, slot) != ERROR_SUCCESS)
        *slot = nullptr;
    for (;;) {
        // Armed before the look, so that a change made while looking wakes
        // the next wait instead of going unseen.
        bool notified = map.Valid() &&
                        registry.RegNotifyChangeKeyValue(map.Get(), TRUE,
                                                         REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                                         run->change.Get(), TRUE) == ERROR_SUCCESS;
        std::vector<std::string> now;
        // An unsettled look leaves known as it was, so the next settled one still reports the
        // whole difference.
        if (StableLook(now)) {
            PortChanges changes = ComparePortNames(run->known, now);
            run->known = std::move(now);
            if (!changes.removed.empty() || !changes.arrived.empty()) Announce(run, changes);
        }
        const HANDLE handles[2] = {run->stop.Get(), run->change.Get()};
        DWORD woken = platform_.sync.WaitForAny(2, handles, notified ? INFINITE : kFallbackLookMs);
        // stop is first in the array and so wins when both are signalled.
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) return;
    }
}

// Values are enumerated one index at a time: one removed during the walk
// shifts the rest, and the walk misses a port that never went. Two walks
// that agree are taken as the map.
bool PortChangeWatcher::StableLook(std::vector<std::string>& names) {
    if (discovery::ListDeviceMapNames(platform_, names) != ERROR_SUCCESS) return false;
    for (int attempt = 0; attempt < kLookAttempts; ++attempt) {
        std::vector<std::string> again;
        if (discovery::ListDeviceMapNames(platform_, again) != ERROR_SUCCESS) return false;
        // Looks of {COM3}, {COM3, COM7}, {COM3, COM7} settle on the third, given enough attempts;
        // each new look replaces the one compared against.
        PortChanges changes = ComparePortNames(names, again);
        names = std::move(again);
        if (changes.removed.empty() && changes.arrived.empty()) return true;
    }
    return false;
}

void PortChangeWatcher::Announce(const std::shared_ptr<Run>& run, const PortChanges& changes) {
    std::vector<PortIdentity> identities;
    // One listing serves all the changes; if it yields nothing, each port is announced with the
    // bare record below.
    discovery::ListPortIdentities(platform_, identities);
    auto identityOf = [&](const std::string& name, bool present) {
        for (const PortIdentity& identity : identities) {
            if (!SameName(identity.port, name)) continue;
            // A port gone from the map may already have a new device under its
            // name in the tree; the record of the one that went is the one
            // not attached.
            bool attached = (identity.flags & TEVSERIAL_IDENTITY_PRESENT) != 0;
            if ((identity.flags & TEVSERIAL_IDENTITY_DEVICE) != 0 && (present || !attached)) {
                PortIdentity copy = identity;
                if (!present) copy.flags &= ~TEVSERIAL_IDENTITY_PRESENT;
                return copy;
            }
        }
        PortIdentity bare{};
        bare.size = sizeof(PortIdentity);
        bare.flags = present ? TEVSERIAL_IDENTITY_PRESENT : 0;
        bare.interfaceNumber = -1;
        discovery::CopyText(bare.port, name);
        discovery::CopyText(bare.friendlyName, name);
        return bare;
    };
    for (const std::string& name : changes.removed) {
        if (!Call(run, TEVSERIAL_PORT_REMOVED, identityOf(name, false))) return;
    }
    for (const std::string& name : changes.arrived) {
        if (!Call(run, TEVSERIAL_PORT_ARRIVED, identityOf(name, true))) return;
    }
}

// Returns false when this run is no longer the active one, so that Announce drops the rest of its
// changes.
bool PortChangeWatcher::Call(const std::shared_ptr<Run>& run, int change, const PortIdentity& port) {
    PortChangeProc proc;
    void* context;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (active_ != run) return false;
        proc = proc_;
        context = context_;
    }
    if (proc == nullptr) return false;
    // The lock is released by now, so the proc may itself call Set.
    connection::InsideCallback callback;
    proc(change, &port, context);
    return true;
}

}  // namespace tev::ports
