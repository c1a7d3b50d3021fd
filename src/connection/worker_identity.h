// Which connection's worker the calling thread is, if any. Set by the worker
// procedures when they start; lets Close and the notify gate tell a call made
// from inside a callback on a connection's own worker.
#pragma once

#include "connection/serial_connection.h"

namespace tev::connection {

struct WorkerIdentity {
    const SerialConnection* connection = nullptr;
    const Worker* worker = nullptr;
};

WorkerIdentity& CallingThreadIdentity();

}  // namespace tev::connection
