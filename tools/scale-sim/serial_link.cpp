/*
 * Plays the scale's end of the cable on a Windows serial port. Open sets the character format,
 * switches flow control off and installs the time-outs that let Read poll, so it has to succeed
 * before Read or Write is called. A failing ReadFile or WriteFile is reported as the port being
 * gone, and the link makes no attempt to reopen it. The object owns the handle and closes it when
 * destroyed.
 */
#include "link.h"

#include <windows.h>

#include <cstring>

namespace scalesim {

namespace {

std::string DevicePath(const std::string& port) {
    if (port.compare(0, 4, "\\\\.\\") == 0) return port;
    return "\\\\.\\" + port;
}

class SerialLink final : public Link {
public:
    SerialLink(const std::string& port, unsigned baud, const linetext::CharFormat& format)
        : port_(port), baud_(baud), format_(format) {}
    ~SerialLink() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }

    bool Open(std::string* failure) override {
        const std::string path = DevicePath(port_);
        // A synchronous handle: with read time-outs MAXDWORD/0/0 a read returns
        // at once with what is queued, on Windows and on Wine alike.
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            // Fetched before the message is built, since other calls may change the last error.
            const DWORD error = GetLastError();
            *failure = "cannot open " + path + " (error " + std::to_string(error) + ")";
            return false;
        }
        DCB dcb;
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        // The current settings are read first, so that fields not set below keep the driver's
        // values. If they cannot be read, the port is used as it is.
        if (GetCommState(handle_, &dcb)) {
            dcb.BaudRate = baud_;
            dcb.ByteSize = static_cast<BYTE>(format_.dataBits);
            dcb.Parity = static_cast<BYTE>(format_.parity);
            dcb.StopBits = static_cast<BYTE>(format_.stopBits);
            dcb.fBinary = TRUE;
            dcb.fParity = format_.parity != NOPARITY;
            // With no handshake, neither the peer's control lines nor an XOFF character holds up
            // output; DTR and RTS are raised for a peer that waits for them.
            dcb.fOutxCtsFlow = FALSE;
            dcb.fOutxDsrFlow = FALSE;
            dcb.fOutX = FALSE;
            dcb.fInX = FALSE;
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
            SetCommState(handle_, &dcb);  // a pty has no line speed; pacing is ours
        }
        COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, 0};
        SetCommTimeouts(handle_, &timeouts);
        // Bytes left from before the start must not be taken for commands.
        PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
        return true;
    }

    std::string Name() const override { return port_; }

    bool Read(char* buffer, size_t size, size_t* count, std::string* failure) override {
        DWORD got = 0;
        // An empty queue is a success with got at 0, which is how the caller tells silence from a
        // lost port.
        if (!ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            const DWORD error = GetLastError();
            *failure = "read failed (error " + std::to_string(error) + "): the port is gone";
            return false;
        }
        *count = got;
        return true;
    }

    bool Write(const char* data, size_t size, size_t* written, std::string* failure) override {
        DWORD done = 0;
        // Fewer bytes than asked for is no error: the caller learns the number and keeps the rest.
        if (!WriteFile(handle_, data, static_cast<DWORD>(size), &done, nullptr)) {
            const DWORD error = GetLastError();
            *failure = "write failed (error " + std::to_string(error) + "): the port is gone";
            return false;
        }
        *written = done;
        return true;
    }

    bool HasPeer() const override { return true; }

private:
    std::string port_;
    unsigned baud_;
    linetext::CharFormat format_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<Link> MakeSerialLink(const std::string& port, unsigned baud, const linetext::CharFormat& format) {
    return std::unique_ptr<Link>(new SerialLink(port, baud, format));
}

}  // namespace scalesim
