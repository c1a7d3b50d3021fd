// One port of the DLL under test on a pty pair of its own: the pair, the far
// end playing the device, the port's SerialInfo and a CallbackRecorder slot
// whose callbacks the SerialInfo registers.
#pragma once

#include "dll_under_test.h"
#include "rig/serial_rig.h"

#include <string>

namespace tevrig {

class DllPort {
public:
    // The SerialInfo starts as: name COM<near>, baudCode 7 (9600), notify
    // mode 0, both callbacks of the recorder slot, everything else 0. The
    // recorder slot is cleared.
    DllPort(const tevtest::TevSerialApi& api, int nearNumber, int farNumber, int slot);
    // Deletes the port if it was added, then closes the far end and ends the pair.
    ~DllPort();
    DllPort(const DllPort&) = delete;
    DllPort& operator=(const DllPort&) = delete;

    // Change before Add(); portName is managed here (SetName).
    SerialInfo& Info() { return info_; }
    void SetName(const std::string& name);

    // Starts the pair, opens the far end and registers the port with Info().
    // false (with Error()) on failure.
    bool Add();
    int Connect() { return api_.Connect(info_); }
    int Disconnect() { return api_.Disconnect(info_); }
    int Connected() { return api_.GetConnected(info_); }
    // SendData with the port's name; command 'L' sends bytes.size() as longLength.
    int Send(unsigned char command, unsigned short frameTag, const std::string& bytes);
    // Removes the port from the table (once).
    int Delete();

    PtyPair& Pair() { return pair_; }
    FarEnd& Far() { return far_; }
    CallbackRecorder& Recorder() { return recorder_; }
    const tevtest::TevSerialApi& Api() const { return api_; }
    const std::string& Error() const { return error_; }

private:
    const tevtest::TevSerialApi& api_;
    PtyPair pair_;
    FarEnd far_;
    CallbackRecorder& recorder_;
    std::string name_;
    SerialInfo info_{};
    bool added_ = false;
    std::string error_;
};

}  // namespace tevrig
