// Network ports for integration tests: a serial device server (Debian's
// ser2net) serving the near pty of a PtyPair on a loopback TCP port, raw or
// RFC 2217, that a test starts, kills and starts again under an open port;
// and a scripted hostile Telnet server. Both run on the Linux side, listen
// on 127.0.0.1 only, on a port picked at run time from 41000..41999 among
// those nobody listens on.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tevrig {

class Ser2Net {
public:
    enum class Protocol { RawTcp, Rfc2217 };

    // devicePty: the Linux tty to serve (PtyPair::NearPty()).
    Ser2Net(std::string devicePty, Protocol protocol);
    ~Ser2Net() { Stop(); }
    Ser2Net(const Ser2Net&) = delete;
    Ser2Net& operator=(const Ser2Net&) = delete;

    // Words put before ser2net on its command line through env(1), e.g.
    // "TEV_TERMIOS_LOG=/tmp/x" (set before Start).
    void SetEnvironment(const std::string& words) { environment_ = words; }
    // Also loads the rig's termios logger into ser2net: every line setting
    // it makes on the tty is appended to logPath ("cs7 parenb -parodd
    // -cstopb crtscts -ixon ispeed=..."), since a pty's termios always read
    // back as 8N1 without handshake.
    void LogLineSettings(const std::string& logPath) { termiosLog_ = logPath; }

    // Starts ser2net and waits until it listens. The first start picks the
    // port; later ones (after Stop) listen on the same one.
    bool Start(DWORD timeoutMs = 5000);
    // Ends it (SIGKILL when kill, so that it closes nothing in order) and
    // waits until it is gone.
    bool Stop(bool kill = false);
    bool Running() const { return pid_ > 0; }

    int Port() const { return port_; }
    // "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
    std::string Name() const;
    const std::string& Error() const { return error_; }

private:
    std::string device_;
    Protocol protocol_;
    std::string environment_;
    std::string termiosLog_;
    int port_ = 0;
    int pid_ = 0;
    std::string error_;
};

// A one-connection Telnet server on loopback that plays a script once the
// client has sent its first bytes and 300 ms more have passed (an opening
// discards what came before it, as a COM port's does): it sends
// each of the script's pieces as its own write, a few milliseconds apart
// (so that sequences are cut across the client's reads), records what the
// client sends into a file, and holds the connection until stopped.
class ScriptedServer {
public:
    ScriptedServer() = default;
    ~ScriptedServer() { Stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // pieces: the bytes of each write; pauseMs between writes.
    bool Start(const std::vector<std::string>& pieces, int pauseMs = 5);
    bool Stop();
    int Port() const { return port_; }
    // Everything the client has sent so far.
    std::string Received() const;
    // Whether the script has been sent whole.
    bool Done() const;
    const std::string& Error() const { return error_; }

private:
    int port_ = 0;
    int pid_ = 0;
    std::string received_;
    std::string done_;
    std::string error_;
};

}  // namespace tevrig
