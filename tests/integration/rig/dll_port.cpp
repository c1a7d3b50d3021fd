/*
 * Ties a port registered with the DLL to the pty pair beneath it: Add brings up the pair, the far
 * end and the registration in that order, and the destructor undoes them in reverse.
 */
#include "rig/dll_port.h"

namespace tevrig {

DllPort::DllPort(const tevtest::TevSerialApi& api, int nearNumber, int farNumber, int slot)
    : api_(api), pair_(nearNumber, farNumber), recorder_(CallbackRecorder::Slot(slot)) {
    recorder_.SetReceiveHook(nullptr);
    recorder_.SetStateHook(nullptr);
    recorder_.Clear();
    SetName(pair_.NearName());
    info_.baudCode = 7;
    info_.recvProc = recorder_.RecvCallback();
    info_.stateProc = recorder_.StateCallback();
}

DllPort::~DllPort() {
    Delete();
    recorder_.SetReceiveHook(nullptr);
    recorder_.SetStateHook(nullptr);
    far_.Close();
    pair_.Vanish();
}

void DllPort::SetName(const std::string& name) {
    name_ = name;
    // The pointer is only good until name_ changes, so it is taken anew with each assignment.
    info_.portName = name_.c_str();
}

bool DllPort::Add() {
    if (!pair_.Start()) {
        error_ = pair_.Error();
        return false;
    }
    if (!far_.Open(pair_.FarDevice())) {
        error_ = "cannot open " + pair_.FarName() + ": error " + std::to_string(far_.LastError());
        return false;
    }
    if (api_.AddSerialInfo(info_) != 1) {
        error_ = "AddSerialInfo failed";
        return false;
    }
    added_ = true;
    return true;
}

int DllPort::Send(unsigned char command, unsigned short frameTag, const std::string& bytes) {
    SerialData frame{};
    frame.portName = name_.c_str();
    frame.command = command;
    frame.frameTag = frameTag;
    frame.data = const_cast<char*>(bytes.data());
    // The ordinary length is 16 bits wide and holds at most 65535; 'L' frames carry theirs in the
    // wider field.
    if (command == 'L') {
        frame.longLength = static_cast<unsigned int>(bytes.size());
    } else {
        frame.length = static_cast<unsigned short>(bytes.size());
    }
    return api_.SendData(frame);
}

int DllPort::Delete() {
    if (!added_) return 0;
    // Cleared before the call, so a second Delete, such as the destructor's, returns 0 without
    // reaching the DLL.
    added_ = false;
    return api_.DeleteSerialInfo(info_);
}

}  // namespace tevrig
