/*
 * Passes each serial call on to the inner implementation and records what came of it, returning
 * the inner result unchanged. The inner call comes first; with no tracer for the record, the
 * override returns right after it. Otherwise KeepError holds the last-error value while the record
 * is built and restores it on return. Port names, error counts and the last modem state are kept
 * per handle in the tracer and reached through WithHandle, so a handle should have been adopted
 * when it was opened.
 */
#include "trace/traced_comm.h"

#include "trace/line.h"
#include "trace/trace.h"
#include "trace/tracer.h"

namespace tev::trace {
namespace {

// Every override ends with the last-error value its inner call left, so the
// logic above reads the driver's reason, not the trace's.
class KeepError {
public:
    explicit KeepError(Tracer& tracer) : tracer_(tracer), saved_(tracer.Api().LastError()) {}
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;
    ~KeepError() { tracer_.Api().SetLastError(saved_); }
    // The value as saved, whatever later calls on this thread have set since.
    DWORD Error() const { return saved_; }

private:
    Tracer& tracer_;
    DWORD saved_;
};

// Copies the name out, so no reference to the handle's state outlives the callback. It stays empty
// if the callback does not run.
std::string PortOf(Tracer& tracer, HANDLE handle) {
    std::string port;
    tracer.WithHandle(handle, [&](Tracer::HandleState& state) { port = state.port; });
    return port;
}

Tracer* LineTracer() { return Recording(TEVSERIAL_TRACE_LINE) ? Active() : nullptr; }

}  // namespace

BOOL TracedComm::ClosePort(HANDLE port) {
    // Tests for any recording, not just line records: the handle has to be forgotten whichever
    // kinds are on.
    Tracer* tracer = g_recording.load(std::memory_order_relaxed) != 0 ? Active() : nullptr;
    std::string name;
    // Looked up before the close, because the record is made after Forget, when the handle can no
    // longer be relied on to lead to its name.
    if (tracer != nullptr) name = PortOf(*tracer, port);
    BOOL closed = inner_.ClosePort(port);
    if (tracer == nullptr) return closed;
    KeepError kept(*tracer);
    tracer->Forget(port);
    if (Recording(TEVSERIAL_TRACE_LINE)) {
        Line line(*tracer, "close", name);
        line.Int("result", closed ? 1 : 0);
        line.Submit();
    }
    return closed;
}

BOOL TracedComm::PurgeComm(HANDLE port, DWORD flags) {
    BOOL done = inner_.PurgeComm(port, flags);
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    KeepError kept(*tracer);
    Line line(*tracer, "purge", PortOf(*tracer, port));
    line.Int("flags", flags);
    line.Int("result", done ? 1 : 0);
    line.Submit();
    return done;
}

BOOL TracedComm::SetCommTimeouts(HANDLE port, COMMTIMEOUTS* timeouts) {
    BOOL done = inner_.SetCommTimeouts(port, timeouts);
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    KeepError kept(*tracer);
    Line line(*tracer, "timeouts", PortOf(*tracer, port));
    // A failed call is recorded with its result and error and no settings; a successful one lists
    // the settings and has no "result".
    if (!done) {
        line.Int("result", 0).Int("error", kept.Error()).Submit();
        return done;
    }
    // Reads back what the driver reports, which may differ from what was asked. The copy starts
    // with the requested values, and kept already holds the error value of the set call, so the
    // extra call does not disturb it.
    COMMTIMEOUTS taken = *timeouts;
    inner_.GetCommTimeouts(port, &taken);
    line.Int("ReadIntervalTimeout", taken.ReadIntervalTimeout)
        .Int("ReadTotalTimeoutMultiplier", taken.ReadTotalTimeoutMultiplier)
        .Int("ReadTotalTimeoutConstant", taken.ReadTotalTimeoutConstant)
        .Int("WriteTotalTimeoutMultiplier", taken.WriteTotalTimeoutMultiplier)
        .Int("WriteTotalTimeoutConstant", taken.WriteTotalTimeoutConstant)
        .Submit();
    return done;
}

BOOL TracedComm::SetCommState(HANDLE port, DCB* dcb) {
    BOOL done = inner_.SetCommState(port, dcb);
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    KeepError kept(*tracer);
    Line line(*tracer, "dcb", PortOf(*tracer, port));
    if (!done) {
        line.Int("result", 0).Int("error", kept.Error()).Submit();
        return done;
    }
    DCB taken = *dcb;
    // GetCommState expects the structure's length to be filled in beforehand.
    taken.DCBlength = sizeof(DCB);
    // A failed read may have left the copy partly changed, so the whole request is taken again.
    if (!inner_.GetCommState(port, &taken)) taken = *dcb;
    // The character fields are plain char and pass through unsigned char, so 0xFF is recorded as
    // 255 and not as -1.
    line.Int("BaudRate", taken.BaudRate)
        .Int("ByteSize", taken.ByteSize)
        .Int("Parity", taken.Parity)
        .Int("StopBits", taken.StopBits)
        .Int("fBinary", taken.fBinary)
        .Int("fParity", taken.fParity)
        .Int("fOutxCtsFlow", taken.fOutxCtsFlow)
        .Int("fOutxDsrFlow", taken.fOutxDsrFlow)
        .Int("fDtrControl", taken.fDtrControl)
        .Int("fDsrSensitivity", taken.fDsrSensitivity)
        .Int("fTXContinueOnXoff", taken.fTXContinueOnXoff)
        .Int("fOutX", taken.fOutX)
        .Int("fInX", taken.fInX)
        .Int("fErrorChar", taken.fErrorChar)
        .Int("fNull", taken.fNull)
        .Int("fRtsControl", taken.fRtsControl)
        .Int("fAbortOnError", taken.fAbortOnError)
        .Int("XonLim", taken.XonLim)
        .Int("XoffLim", taken.XoffLim)
        .Int("XonChar", static_cast<unsigned char>(taken.XonChar))
        .Int("XoffChar", static_cast<unsigned char>(taken.XoffChar))
        .Int("ErrorChar", static_cast<unsigned char>(taken.ErrorChar))
        .Int("EofChar", static_cast<unsigned char>(taken.EofChar))
        .Int("EvtChar", static_cast<unsigned char>(taken.EvtChar))
        .Submit();
    return done;
}

BOOL TracedComm::ClearCommError(HANDLE port, DWORD* errors, COMSTAT* status) {
    BOOL done = inner_.ClearCommError(port, errors, status);
    // Calls that report no error leave no record, which keeps regular polling out of the trace.
    if (!done || errors == nullptr || *errors == 0) return done;
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    KeepError kept(*tracer);
    // Same order as the counters in the handle's state and in the record. Both overrun flags share
    // one counter, so a call that reports the two together adds 1.
    const DWORD kinds[] = {CE_FRAME, CE_RXPARITY, CE_OVERRUN | CE_RXOVER, CE_BREAK};
    std::string name;
    std::uint32_t counts[4] = {0, 0, 0, 0};
    tracer->WithHandle(port, [&](Tracer::HandleState& state) {
        name = state.port;
        for (int i = 0; i < 4; ++i) {
            // Counts calls that reported the kind, not damaged bytes: CE_FRAME with CE_BREAK, 24,
            // raises framing and break by one each. The totals are copied inside the callback, so
            // the record shows the state just updated.
            if ((*errors & kinds[i]) != 0) ++state.errors[i];
            counts[i] = state.errors[i];
        }
    });
    Line(*tracer, "line-error", name)
        .Int("errors", *errors)
        .Int("framing", counts[0])
        .Int("parity", counts[1])
        .Int("overrun", counts[2])
        .Int("break", counts[3])
        .Submit();
    return done;
}

BOOL TracedComm::EscapeCommFunction(HANDLE port, DWORD function) {
    BOOL done = inner_.EscapeCommFunction(port, function);
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    // -1 marks a line the function does not touch: SETRTS gives dtr -1 and rts 1. Functions that
    // touch neither, such as SETBREAK, are not recorded.
    int dtr = function == SETDTR ? 1 : function == CLRDTR ? 0 : -1;
    int rts = function == SETRTS ? 1 : function == CLRRTS ? 0 : -1;
    if (dtr < 0 && rts < 0) return done;
    KeepError kept(*tracer);
    Line line(*tracer, "modem-set", PortOf(*tracer, port));
    line.Int("dtr", dtr).Int("rts", rts).Int("result", done ? 1 : 0);
    if (!done) line.Int("error", kept.Error());
    line.Submit();
    return done;
}

BOOL TracedComm::GetCommModemStatus(HANDLE port, DWORD* status) {
    BOOL done = inner_.GetCommModemStatus(port, status);
    if (!done || status == nullptr) return done;
    Tracer* tracer = LineTracer();
    if (tracer == nullptr) return done;
    KeepError kept(*tracer);
    // Only these four bits are compared, so any other bit in the status cannot cause a record.
    const DWORD lines = *status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    std::string name;
    bool changed = false;
    DWORD before = 0;
    tracer->WithHandle(port, [&](Tracer::HandleState& state) {
        name = state.port;
        // The first look at a handle counts as a change even with all lines off, so the trace has
        // a starting state.
        changed = !state.modemKnown || state.modem != lines;
        before = state.modemKnown ? state.modem : 0;
        state.modem = lines;
        state.modemKnown = true;
    });
    // The exclusive or leaves the lines that differ: from CTS and DSR on, 48, to CTS alone, 16,
    // "changed" is 32. On the first look before is 0, so it equals "on".
    if (changed) Line(*tracer, "modem", name).Int("on", lines).Int("changed", lines ^ before).Submit();
    return done;
}

}  // namespace tev::trace
