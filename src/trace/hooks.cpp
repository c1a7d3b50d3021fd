/*
 * Turns events of the port logic into trace records. The inline wrappers in trace.h test the
 * recording flags first; the functions here still ask Active() for the tracer and return on null,
 * since a set flag alone does not give them one. Each hook then saves the thread's last-error
 * value, fills a Line and submits it. The thread's role, set once through MarkThread, reaches the
 * record when Line's constructor calls RoleName.
 */
#include "trace/line.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace tev::trace {
namespace {

// One value per thread, so marking and reading need no lock.
Role& ThreadRoleOf() {
    static thread_local Role role = Role::Host;
    return role;
}

// A record must not change what the thread's last-error value says: the
// code around a hook reads it right after.
class KeepLastError {
public:
    explicit KeepLastError(Tracer& tracer) : tracer_(tracer), saved_(tracer.Api().LastError()) {}
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;
    ~KeepLastError() { tracer_.Api().SetLastError(saved_); }

private:
    Tracer& tracer_;
    DWORD saved_;
};

}  // namespace

void MarkThread(Role role) { ThreadRoleOf() = role; }

const char* RoleName() {
    switch (ThreadRoleOf()) {
        case Role::Receive: return "receive";
        case Role::Retry: return "retry";
        case Role::Reopen: return "reopen";
        case Role::Writer: return "trace";
        case Role::Host: break;
    }
    return "host";
}

namespace detail {

void Received(const std::string& port, const unsigned char* bytes, std::size_t count) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    // Declared before the Line, so it is destroyed after it and puts the error value back last.
    KeepLastError kept(*tracer);
    Line line(*tracer, "rx", port);
    line.Bytes(bytes, count);
    line.Submit();
}

void Frame(const std::string& port, unsigned send, const void* bytes, std::size_t count,
           DWORD written, DWORD error) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    KeepLastError kept(*tracer);
    Line line(*tracer, "tx", port);
    line.Int("send", send);
    line.Bytes(bytes, count);
    line.Int("written", written);
    // A short write always carries a non-zero error: 7 of 10 bytes written with error 0 is
    // recorded as ERROR_WRITE_FAULT, 29.
    if (written != count) line.Int("error", error != 0 ? error : ERROR_WRITE_FAULT);
    line.Submit();
}

void Event(const std::string& port, const StateEvent& event, const std::uint32_t* values,
           const char* to) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    KeepLastError kept(*tracer);
    Line line(*tracer, "event", port);
    line.Int("code", event.code);
    line.Text("text", event.text);
    line.Text("to", to);
    // A non-null values must point to at least four numbers; null leaves the key out.
    if (values != nullptr) {
        std::string list = "[" + std::to_string(values[0]) + "," + std::to_string(values[1]) + "," +
                           std::to_string(values[2]) + "," + std::to_string(values[3]) + "]";
        line.Raw("values", list);
    }
    line.Submit();
}

void Opened(HANDLE handle, const std::string& port, const std::string& device, DWORD error) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    KeepLastError kept(*tracer);
    bool opened = handle != INVALID_HANDLE_VALUE;
    // Comes before the test for line records: data or frame recording alone also gets here, and
    // later driver calls find the port's name through the handle.
    if (opened) tracer->Adopt(handle, port);
    if (!Recording(TEVSERIAL_TRACE_LINE)) return;
    Line line(*tracer, "open", port);
    line.Text("device", device);
    line.Int("result", opened ? 1 : 0);
    if (!opened) line.Int("error", error);
    line.Submit();
}

void Gone(const std::string& port) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    KeepLastError kept(*tracer);
    Line(*tracer, "gone", port).Submit();
}

void Back(const std::string& port) {
    Tracer* tracer = Active();
    if (tracer == nullptr) return;
    KeepLastError kept(*tracer);
    Line(*tracer, "back", port).Submit();
}

}  // namespace detail
}  // namespace tev::trace
