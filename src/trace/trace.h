// The hooks through which the library's logic feeds the trace. Each is one
// test of a flag while the trace is off, so a hot path (every block
// received, every write) pays nothing more; the work is out of line.
#pragma once

#include "tevserial.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tev::trace {

// TEVSERIAL_TRACE_* bits of what is being recorded; 0 while off.
extern std::atomic<unsigned> g_recording;

inline bool Recording(unsigned what) {
    return (g_recording.load(std::memory_order_relaxed) & what) != 0;
}

// What a thread is, for the "role" of its records. Threads never marked are
// the host's.
enum class Role : unsigned char { Host, Receive, Retry, Reopen, Writer };
void MarkThread(Role role);
const char* RoleName();

namespace detail {
void Received(const std::string& port, const unsigned char* bytes, std::size_t count);
void Frame(const std::string& port, unsigned send, const void* bytes, std::size_t count,
           DWORD written, DWORD error);
void Event(const std::string& port, const StateEvent& event, const std::uint32_t* values,
           const char* to);
void Opened(HANDLE handle, const std::string& port, const std::string& device, DWORD error);
void Gone(const std::string& port);
void Back(const std::string& port);
}  // namespace detail

// A block about to be handed to RecvProc.
inline void Received(const std::string& port, const unsigned char* bytes, std::size_t count) {
    if (Recording(TEVSERIAL_TRACE_DATA)) detail::Received(port, bytes, count);
}

// A frame written: send 0 for SendData's write, n for its n-th re-send.
inline void Frame(const std::string& port, unsigned send, const void* bytes, std::size_t count,
                  DWORD written, DWORD error) {
    if (Recording(TEVSERIAL_TRACE_FRAMES)) detail::Frame(port, send, bytes, count, written, error);
}

// A state event as it is delivered; to: "proc", "none" or "off".
inline void Event(const std::string& port, const StateEvent& event, const std::uint32_t* values,
                  const char* to) {
    if (Recording(TEVSERIAL_TRACE_EVENTS)) detail::Event(port, event, values, to);
}

// A device opened (handle valid) or not (error). Also tells the trace
// which port the handle's later driver calls belong to.
inline void Opened(HANDLE handle, const std::string& port, const std::string& device, DWORD error) {
    if (g_recording.load(std::memory_order_relaxed) != 0) detail::Opened(handle, port, device, error);
}

inline void Gone(const std::string& port) {
    if (Recording(TEVSERIAL_TRACE_LINE)) detail::Gone(port);
}

inline void Back(const std::string& port) {
    if (Recording(TEVSERIAL_TRACE_LINE)) detail::Back(port);
}

}  // namespace tev::trace
