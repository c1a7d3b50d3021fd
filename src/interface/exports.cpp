// The exported functions: the 22 of the first version and those added after
// them. Each finds its target and forwards; no exception crosses into the
// host.
#include "interface/library.h"

#include "tevserial.h"

#include "discovery/port_identities.h"
#include "platform/platform.h"
#include "trace/line.h"
#include "trace/trace.h"
#include "trace/tracer.h"

#include <string>

namespace {

using tev::connection::SerialConnection;
using tev::interface::Manager;

// Turns an exception from call into 0, the value the exports also return on failure, so that none
// unwinds through the C interface into the host.
template <typename Call>
int Guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return 0;
    }
}

// Only GetPortList reports through the thread's last-error value. The system
// calls behind the other exports (a CreateFileA that fails in Connect, the
// TlsGetValue behind thread-local data, which clears the value) must not
// leave theirs for the host to find.
class LastErrorKept {
public:
    // The value is read when the object is made, so the object must exist before the work whose
    // effect on it is to be hidden.
    LastErrorKept() : saved_(tev::platform::Win32Platform().system.LastError()) {}
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;
    ~LastErrorKept() { tev::platform::Win32Platform().system.SetLastError(saved_); }

private:
    DWORD saved_;
};

template <typename Call>
int Kept(Call&& call) noexcept {
    // Declared outside Guarded's try block, so the restore runs after an exception has been caught
    // and the objects made by call have been destroyed, whose destructors might change the value
    // too.
    LastErrorKept kept;
    return Guarded(call);
}

// Runs operation on the connection that the manager finds under name and returns its result.
// Without a manager the result is 0 and operation does not run. Guarding and restoring the
// last-error value both happen in here, so a caller such as Traced sees neither an exception nor a
// changed value.
template <typename Operation>
int OnPort(const char* name, Operation&& operation) noexcept {
    return Kept([&] {
        tev::ports::SerialPortManager* manager = Manager();
        return manager != nullptr ? manager->WithPort(name, operation) : 0;
    });
}


// ---- The trace of calls ----
//
// While calls are traced, each export is recorded as it returns, with its
// arguments, its result and, for those that report one, the error. While
// they are not, the only cost is the flag test in Traced.

using tev::trace::Line;

// A null name is written as false under the same key, which keeps it distinct in the trace from a
// name that is empty text.
void NameArg(Line& line, const char* key, const char* text) {
    if (text == nullptr) {
        line.Bool(key, false);
    } else {
        line.Text(key, text);
    }
}

// The two callbacks are recorded only as present or absent, not by address. The numbers are
// written as the caller passed them, whether or not the call made use of them.
void InfoArgs(Line& line, const SerialInfo& info) {
    NameArg(line, "portName", info.portName);
    line.Int("baudCode", info.baudCode)
        .Int("replyTimeout", info.replyTimeout)
        .Int("retryCount", info.retryCount)
        .Int("notifyMode", info.notifyMode)
        .Int("defaultCommand", info.defaultCommand)
        .Bool("recvProc", info.recvProc != nullptr)
        .Bool("stateProc", info.stateProc != nullptr);
}

// Both length fields are recorded as given, and the payload only as present or absent: no byte
// behind data.data is read here.
void DataArgs(Line& line, const SerialData& data) {
    NameArg(line, "portName", data.portName);
    line.Int("command", data.command)
        .Int("frameTag", data.frameTag)
        .Int("length", data.length)
        .Int("longLength", data.longLength)
        .Bool("data", data.data != nullptr);
}

// A null pointer becomes false; a structure becomes a nested object, which must be closed before
// the caller adds anything more to the arguments.
void LineArgs(Line& line, const LineSettings* settings) {
    if (settings == nullptr) {
        line.Bool("line", false);
        return;
    }
    line.Open("line")
        .Int("size", settings->size)
        .Int("bitsPerSecond", settings->bitsPerSecond)
        .Int("dataBits", settings->dataBits)
        .Int("parity", settings->parity)
        .Int("stopBits", settings->stopBits)
        .Int("flowControl", settings->flowControl)
        .Int("dtr", settings->dtr)
        .Int("rts", settings->rts)
        .Close();
}

// Same form as LineArgs: false for null, otherwise a nested object with the caller's values.
void WatchArgs(Line& line, const LineWatch* watch) {
    if (watch == nullptr) {
        line.Bool("watch", false);
        return;
    }
    line.Open("watch")
        .Int("size", watch->size)
        .Int("events", watch->events)
        .Int("reconnect", watch->reconnect)
        .Int("reconnectMs", watch->reconnectMs)
        .Close();
}

// Where Traced looks for an error code once a call has returned 0: nowhere, in the port's own
// GetPortError, or in the thread's last-error value.
enum class Error { None, Port, LastError };

// Goes to the connection directly and not through the exported GetPortError, which would add a
// call record of its own to the trace. A null name or a missing manager gives 0, which Traced
// takes as no error to record.
int PortErrorOf(const char* name) {
    tev::ports::SerialPortManager* manager = Manager();
    if (manager == nullptr || name == nullptr) return 0;
    return manager->WithPort(name, [](SerialConnection& port) { return port.GetPortError(); });
}

// Runs call first and describes it afterwards, so that one record can hold the arguments, the
// result and the elapsed time. Since fill runs after call, whatever it reads through a pointer is
// as the call left it. When calls are not traced fill does not run at all, so it must do nothing
// but write to the record.
template <typename Fill, typename Call>
int Traced(const char* fn, const char* port, Error error, Fill&& fill, Call&& call) {
    // One null pointer stands for both reasons not to record: calls are not being traced, or there
    // is no active tracer.
    tev::trace::Tracer* tracer =
        tev::trace::Recording(TEVSERIAL_TRACE_CALLS) ? tev::trace::Active() : nullptr;
    if (tracer == nullptr) return call();
    std::int64_t begin = tracer->Now();
    // This runs outside the try below, so call must not throw unless Traced itself is guarded. The
    // exports see to that by passing a call that ends in OnPort or Guarded, or by wrapping the
    // whole of Traced in Kept.
    int result = call();
    tev::platform::SystemApi& system = tev::platform::Win32Platform().system;
    // Read before the record is built, because allocating, asking the port and submitting may all
    // change it. It is set again at the end, which lets GetPortList's error reach the host with
    // tracing on just as with tracing off.
    DWORD lastError = system.LastError();
    try {
        Line line(*tracer, "call", port != nullptr ? std::string(port) : std::string());
        line.Text("fn", fn);
        line.Open("args");
        fill(line);
        line.Close();
        line.Int("result", result);
        // An error is looked up only for a result of 0 and written only when it is not 0. A
        // Connect that returns 0 while its port reports 5 is recorded with result 0 and error 5; a
        // Connect that returns 1 gets no error field, whatever the port last reported.
        if (result == 0 && error == Error::Port) {
            int code = PortErrorOf(port);
            if (code != 0) line.Int("error", code);
        } else if (result == 0 && error == Error::LastError && lastError != 0) {
            line.Int("error", lastError);
        }
        line.Int("us", tracer->Now() - begin);
        line.Submit();
    } catch (...) {
        // Out of memory for the record: the call's result still stands.
    }
    system.SetLastError(lastError);
    return result;
}

// For exports without arguments; their record still carries an args object, which is then empty.
auto NoArgs = [](Line&) {};

}  // namespace

extern "C" {

// Works on the manager and not on one connection, so OnPort does not fit. Kept therefore stands
// here, around Traced, and supplies the guard and the last-error restore that OnPort gives the
// exports for a single port.
int __cdecl AddSerialInfo(SerialInfo info) {
    return Kept([&] {
        return Traced("AddSerialInfo", info.portName, Error::None, [&](Line& l) { InfoArgs(l, info); },
                      [&] { return Manager() != nullptr ? Manager()->AddSerialInfo(info) : 0; });
    });
}

int __cdecl DeleteSerialInfo(SerialInfo info) {
    return Kept([&] {
        // The manager receives the whole structure, but only the name goes into the record.
        return Traced("DeleteSerialInfo", info.portName, Error::None,
                      [&](Line& l) { NameArg(l, "portName", info.portName); },
                      [&] { return Manager() != nullptr ? Manager()->DeleteSerialInfo(info) : 0; });
    });
}

int __cdecl GetSerialCount(void) {
    return Kept([&] {
        // The null port leaves the record without a port name, since the count concerns the
        // manager as a whole.
        return Traced("GetSerialCount", nullptr, Error::None, NoArgs,
                      [&] { return Manager() != nullptr ? Manager()->GetSerialCount() : 0; });
    });
}

// Only the name selects the connection. The other fields of info are recorded but not passed to
// Open, so they have no influence on how the port is opened here.
int __cdecl Connect(SerialInfo info) {
    return Traced("Connect", info.portName, Error::Port, [&](Line& l) { InfoArgs(l, info); }, [&] {
        return OnPort(info.portName, [](SerialConnection& port) { return port.Open(); });
    });
}

int __cdecl Disconnect(SerialInfo info) {
    return Traced("Disconnect", info.portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", info.portName); }, [&] {
                      return OnPort(info.portName, [](SerialConnection& port) { return port.Close(); });
                  });
}

int __cdecl GetConnected(SerialInfo info) {
    return Traced("GetConnected", info.portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", info.portName); }, [&] {
                      return OnPort(info.portName,
                                    [](SerialConnection& port) { return port.GetConnected(); });
                  });
}

// The structure is passed to Send by reference, and its result is returned unchanged. The
// arguments are recorded after Send has returned.
int __cdecl SendData(SerialData data) {
    return Traced("SendData", data.portName, Error::None, [&](Line& l) { DataArgs(l, data); }, [&] {
        return OnPort(data.portName, [&](SerialConnection& port) { return port.Send(data); });
    });
}

// Send and receive settings in info are handed over together with the callback; the record shows
// whether recvProc was null, so a call without a callback can be told from one with it.
int __cdecl SetRecvProc(SerialInfo info) {
    return Traced("SetRecvProc", info.portName, Error::None, [&](Line& l) { InfoArgs(l, info); }, [&] {
        return OnPort(info.portName, [&](SerialConnection& port) { return port.SetRecvProc(info); });
    });
}

int __cdecl SetStateProc(SerialInfo info) {
    return Traced("SetStateProc", info.portName, Error::None, [&](Line& l) { InfoArgs(l, info); }, [&] {
        return OnPort(info.portName, [&](SerialConnection& port) { return port.SetStateProc(info); });
    });
}

// Of info only the name and replyTimeout are used, and so only these two are recorded.
int __cdecl SetTimeOut(SerialInfo info) {
    return Traced("SetTimeOut", info.portName, Error::None,
                  [&](Line& l) {
                      NameArg(l, "portName", info.portName);
                      l.Int("replyTimeout", info.replyTimeout);
                  },
                  [&] {
                      return OnPort(info.portName, [&](SerialConnection& port) {
                          return port.SetTimeOut(info.replyTimeout);
                      });
                  });
}

// A 0 from here is ambiguous: besides a stored value it can mean that there is no manager or that
// an exception was caught. The same holds for GetRetryCount and GetWriteTimeout.
int __cdecl GetTimeOut(SerialInfo info) {
    return Traced("GetTimeOut", info.portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", info.portName); }, [&] {
                      return OnPort(info.portName, [](SerialConnection& port) { return port.GetTimeOut(); });
                  });
}

int __cdecl SetRetryCount(SerialInfo info) {
    return Traced("SetRetryCount", info.portName, Error::None,
                  [&](Line& l) {
                      NameArg(l, "portName", info.portName);
                      l.Int("retryCount", info.retryCount);
                  },
                  [&] {
                      return OnPort(info.portName, [&](SerialConnection& port) {
                          return port.SetRetryCount(info.retryCount);
                      });
                  });
}

int __cdecl GetRetryCount(SerialInfo info) {
    return Traced("GetRetryCount", info.portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", info.portName); }, [&] {
                      return OnPort(info.portName,
                                    [](SerialConnection& port) { return port.GetRetryCount(); });
                  });
}

int __cdecl GetSerialInfo(const char* portName, int /*unused*/, SerialInfo* info) {
    return Traced("GetSerialInfo", portName, Error::None,
                  [&](Line& l) {
                      NameArg(l, "portName", portName);
                      l.Bool("info", info != nullptr);
                  },
                  [&] {
                      // The nulls are refused inside the traced call and not before it, so a
                      // refused call still appears in the trace with result 0.
                      if (portName == nullptr || info == nullptr) return 0;
                      return OnPort(portName, [&](SerialConnection& port) { return port.ReadInfo(info); });
                  });
}

int __cdecl SetSerialInfo(const char* portName, int /*unused*/, SerialInfo info) {
    return Traced("SetSerialInfo", portName, Error::None,
                  [&](Line& l) {
                      // This call has two names, the one that selects the port and the one inside
                      // info. InfoArgs writes the second as portName, so the first needs a key of
                      // its own.
                      NameArg(l, "name", portName);
                      InfoArgs(l, info);
                  },
                  [&] {
                      if (portName == nullptr) return 0;
                      return OnPort(portName, [&](SerialConnection& port) { return port.ApplyInfo(info); });
                  });
}

// Guarded alone is used, without LastErrorKept, because the last-error value is how this export
// reports a failure; restoring the old value would erase it. Guarded sits inside Traced so that an
// exception has already become 0 when the result is recorded.
int __cdecl GetPortList(PortEntry** list, int unused) {
    return Traced("GetPortList", nullptr, Error::LastError,
                  [&](Line& l) { l.Bool("list", list != nullptr); },
                  [&] { return Guarded([&] { return tev::interface::Enumerator().GetPortList(list, unused); }); });
}

// Returns what the caller had placed in byte 1 and fills bytes 2 to 6, so the buffer must hold at
// least 7 bytes; byte 0 is neither read nor written. A buffer with 9 in byte 1 gives the result 9.
int __cdecl GetLibraryInfo(unsigned char* bytes) {
    if (bytes == nullptr) return 0;
    int result = bytes[1];
    bytes[2] = 0;
    bytes[3] = 2;
    bytes[4] = 6;
    bytes[5] = 4;
    bytes[6] = 28;
    return result;
}

// Prepares nothing: the manager and the tracer are created when the module is attached. Only the
// mode 1 gives 1.
int __cdecl Initialize(int mode) { return mode == 1 ? 1 : 0; }

int __cdecl ScanScale(void) { return 0; }

int __cdecl SetCommand(int /*value*/) { return 0; }

// Also exported as SetSerialList (the .def file gives it both names).
int __cdecl RunCommand(int /*value1*/, int /*value2*/) { return 0; }

// ---- Added after the 22 (ordinals 23 and up) ----

int __cdecl SetLineSettings(const char* portName, const LineSettings* line) {
    // A null line is not refused here: it is recorded as false and handed to the port as it is. On
    // a result of 0 the port's error is added to the record.
    return Traced("SetLineSettings", portName, Error::Port,
                  [&](Line& l) {
                      NameArg(l, "portName", portName);
                      LineArgs(l, line);
                  },
                  [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.SetLineSettings(line); });
                  });
}

int __cdecl GetLineSettings(const char* portName, LineSettings* line) {
    // The record has the name and the result, but not the settings written to line.
    return Traced("GetLineSettings", portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", portName); }, [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.GetLineSettings(line); });
                  });
}

// Both values are passed on and recorded unchanged, without a range check at this level.
int __cdecl SetModemLines(const char* portName, int dtr, int rts) {
    return Traced("SetModemLines", portName, Error::Port,
                  [&](Line& l) {
                      NameArg(l, "portName", portName);
                      l.Int("dtr", dtr).Int("rts", rts);
                  },
                  [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.SetModemLines(dtr, rts); });
                  });
}

int __cdecl GetModemStatus(const char* portName, unsigned int* status) {
    return Traced("GetModemStatus", portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", portName); }, [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.GetModemStatus(status); });
                  });
}

// The result is itself the error code, so no separate error is looked up for the record.
int __cdecl GetPortError(const char* portName) {
    return Traced("GetPortError", portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", portName); }, [&] {
                      return OnPort(portName, [](SerialConnection& port) { return port.GetPortError(); });
                  });
}

// As with SetLineSettings, a null watch is passed on and recorded as false; here, however, no port
// error is looked up when the result is 0.
int __cdecl SetLineWatch(const char* portName, const LineWatch* watch) {
    return Traced("SetLineWatch", portName, Error::None,
                  [&](Line& l) {
                      NameArg(l, "portName", portName);
                      WatchArgs(l, watch);
                  },
                  [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.SetLineWatch(watch); });
                  });
}

int __cdecl GetLineWatch(const char* portName, LineWatch* watch) {
    return Traced("GetLineWatch", portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", portName); }, [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.GetLineWatch(watch); });
                  });
}

int __cdecl SetWriteTimeout(const char* portName, unsigned int milliseconds) {
    return Traced("SetWriteTimeout", portName, Error::None,
                  [&](Line& l) {
                      NameArg(l, "portName", portName);
                      l.Int("milliseconds", milliseconds);
                  },
                  [&] {
                      return OnPort(portName, [&](SerialConnection& port) {
                          return port.SetWriteTimeout(milliseconds);
                      });
                  });
}

int __cdecl GetWriteTimeout(const char* portName) {
    return Traced("GetWriteTimeout", portName, Error::None,
                  [&](Line& l) { NameArg(l, "portName", portName); }, [&] {
                      return OnPort(portName,
                                    [&](SerialConnection& port) { return port.GetWriteTimeout(); });
                  });
}

// ---- Trace (ordinals 36 and 37) ----

int __cdecl SetTrace(const char* path, const TraceSettings* settings) {
    // Works on the tracer directly and not through Traced, so switching the trace adds no call
    // record.
    return Kept([&] {
        tev::trace::Tracer* tracer = tev::trace::Active();
        if (tracer == nullptr) return 0;
        // Without a path the trace is stopped and settings is not looked at; the result is 1
        // whether or not a trace was running.
        if (path == nullptr || path[0] == 0) {
            tracer->Stop();
            return 1;
        }
        tev::trace::Options options;
        if (settings != nullptr) {
            // The size must match exactly. A mismatch returns before Start is reached, so it does
            // not disturb a trace already running.
            if (settings->size != sizeof(TraceSettings)) return 0;
            // Unknown bits are dropped, and if no known bit is left the default selection stays. A
            // 0 in fileBytes or files likewise keeps the default, whereas dataBytes is taken even
            // when it is 0.
            if ((settings->record & TEVSERIAL_TRACE_ALL) != 0) options.record = settings->record & TEVSERIAL_TRACE_ALL;
            options.dataBytes = settings->dataBytes;
            if (settings->fileBytes != 0) options.fileBytes = settings->fileBytes;
            if (settings->files != 0) options.files = settings->files;
        }
        return tracer->Start(path, options) ? 1 : 0;
    });
}

int __cdecl GetTraceState(TraceState* state) {
    return Kept([&] {
        // Checked before anything is written, so a structure of another size is left untouched.
        if (state == nullptr || state->size != sizeof(TraceState)) return 0;
        tev::trace::Tracer* tracer = tev::trace::Active();
        if (tracer == nullptr) {
            // Clearing the structure would also clear size, which the caller needs intact to pass
            // the same structure again.
            unsigned int size = state->size;
            *state = TraceState{};
            state->size = size;
            return 0;
        }
        tracer->Fill(state);
        // A 0 here means that the trace is off, not that the call failed: the structure has been
        // filled either way.
        return state->on != 0 ? 1 : 0;
    });
}

// ---- Port identities, ports named by their device, port notices ----

int __cdecl GetPortIdentities(PortIdentity** list, int /*unused*/) {
    // Like GetPortList it is guarded without restoring the last-error value, which carries the
    // reason for a failure to the host. It is not recorded as a call.
    return Guarded([&] { return tev::discovery::GetPortIdentities(tev::platform::Win32Platform(), list); });
}

// OnPort supplies the guard and the last-error restore; the device text, null included, goes to
// the port as given.
int __cdecl SetPortDevice(const char* portName, const char* device) {
    return OnPort(portName, [&](SerialConnection& port) { return port.SetPortDevice(device); });
}

// The buffer and its size are passed on together and unchecked, so size must state the room that
// buffer really has.
int __cdecl GetOpenedPort(const char* portName, char* buffer, unsigned int size) {
    return OnPort(portName, [&](SerialConnection& port) { return port.GetOpenedPort(buffer, size); });
}

// Needs neither a port nor the manager. The watcher is created on the first use of Watcher, inside
// Kept, so an exception from its construction also becomes 0.
int __cdecl SetPortChangeProc(PortChangeProc proc, void* context) {
    return Kept([&] { return tev::interface::Watcher().Set(proc, context); });
}

}  // extern "C"
