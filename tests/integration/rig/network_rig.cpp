/*
 * Runs helper servers on the Linux side by composing shell scripts for RunLinux. Both Start
 * methods go through StartListener: the script launches the server in the background, waits with
 * WaitListening, prints pid and port, and ends with a check whose exit code tells whether the port
 * is listening. Up to three attempts are made, and a failed one is ended before the next. A
 * running server's pid is also noted with the rig, and Stop forgets it before ending it with
 * EndProcess.
 */
#include "rig/network_rig.h"

#include "rig/serial_rig.h"

#include <cstdlib>

namespace tevrig {
namespace {

// Shell text that sets $port to a loopback port in 41000..41999 that
// nothing listens on now.
const char kPickPort[] =
    "port=\n"
    "for i in $(seq 200); do\n"
    "  p=$((41000 + $(od -An -N2 -tu2 /dev/urandom) % 1000))\n"
    "  ss -ltnH \"sport = :$p\" | grep -q . || { port=$p; break; }\n"
    "done\n"
    "[ -n \"$port\" ] || { echo no free port; exit 1; }\n";

// Needs $port and $pid set by the script around it. Each try sleeps 10 ms, so "500" waits about 5
// s plus the time ss takes, and kill -0 ends the wait early when the process has died. The loop
// does not report how it ended, so callers check the port once more.
std::string WaitListening(const std::string& tries) {
    return "n=0; while ! ss -ltnH \"sport = :$port\" | grep -q LISTEN && [ $n -lt " + tries +
           " ] && kill -0 $pid 2>/dev/null; do sleep 0.01; n=$((n+1)); done\n";
}

// Sends the signal, then polls /proc for up to 500 tries of 10 ms. A zombie (state Z, the third
// field of stat) counts as ended, because its directory stays until its parent reaps it. A process
// still there after that gets SIGKILL, whatever kill was.
std::string EndProcess(int pid, bool kill) {
    std::string p = std::to_string(pid);
    return std::string("kill ") + (kill ? "-9 " : "") + p + " 2>/dev/null\n" +
           "n=0; while [ -d /proc/" + p + " ] && [ \"$(cut -d' ' -f3 /proc/" + p +
           "/stat 2>/dev/null)\" != Z ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done\n"
           "[ $n -lt 500 ] || { kill -9 " + p + " 2>/dev/null; sleep 0.2; }\n";
}

// Runs command, which starts a listening process in the background and
// prints "PID PORT" once it listens, and takes it on for the rig to reap.
// False (the command's output added to failures) when it did not listen;
// a process it started then is ended.
bool StartListener(const std::string& command, DWORD timeoutMs, int attempt, int& pid, int& port,
                   std::string& failures) {
    LinuxResult result = RunLinux(command, timeoutMs);
    // "1234 41007" gives 1234 and 41007, as atoi stops at the space; "no free port" gives 0 for
    // both, so nothing is taken on or ended.
    int started = std::atoi(result.output.c_str());
    std::size_t space = result.output.find(' ');
    int listening = space != std::string::npos ? std::atoi(result.output.c_str() + space + 1) : 0;
    // Noted before the outcome is judged, so that EndNotedLinuxProcesses can reach it from here
    // on.
    if (started > 0) NoteLinuxProcess(started);
    if (result.finished && result.exitCode == 0 && started > 0 && listening > 0) {
        // Written only on success, so a failed first start leaves Ser2Net's port_ at 0 and the
        // next attempt picks a port again.
        pid = started;
        port = listening;
        return true;
    }
    failures += "\n  attempt " + std::to_string(attempt) + ": " + result.output;
    if (started > 0) {
        ForgetLinuxProcess(started);
        RunLinux(EndProcess(started, true), 20000);
    }
    return false;
}

}  // namespace

Ser2Net::Ser2Net(std::string devicePty, Protocol protocol) : device_(std::move(devicePty)), protocol_(protocol) {}

std::string Ser2Net::Name() const {
    return std::string(protocol_ == Protocol::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" +
           std::to_string(port_);
}

bool Ser2Net::Start(DWORD timeoutMs) {
    error_.clear();
    if (pid_ > 0) return true;
    std::string tag = std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::string config = ScratchFile("ser2net-" + tag + ".yaml");
    std::string pidFile = ScratchFile("ser2net-" + tag + ".pid");
    std::string accepter = protocol_ == Protocol::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp";
    std::string preload;
    if (!termiosLog_.empty()) {
        preload = "LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD }" + Env("TEV_BINARY_DIR") +
                  "/termios-log/libtevtermioslog.so\" TEV_TERMIOS_LOG=" + ShellQuote(termiosLog_) + " ";
    }
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The here-document is unquoted, so the shell puts $port into the config. setsid and env
        // replace themselves with the program they run and -n keeps ser2net in the foreground, so
        // $! is the server's own pid. With the default 5000 ms, WaitListening gets 500 tries; the
        // extra 20 s given to RunLinux leave room for the rest of the script.
        std::string command =
            (port_ != 0 ? "port=" + std::to_string(port_) + "\n" : std::string(kPickPort)) +
            "cat >" + ShellQuote(config) + " <<EOF\n"
            "connection: &net\n"
            "  accepter: " + accepter + ",127.0.0.1,$port\n"
            "  connector: serialdev," + device_ + ",9600n81,local\n"
            "  options:\n"
            "    kickolduser: true\n"
            "EOF\n"
            "setsid env " + preload + environment_ + " /usr/sbin/ser2net -n -u -P " + ShellQuote(pidFile) + " -c " + ShellQuote(config) +
            " </dev/null >/dev/null 2>&1 &\n"
            "pid=$!\n" + WaitListening(std::to_string(timeoutMs / 10)) +
            "echo $pid $port\n"
            "ss -ltnH \"sport = :$port\" | grep -q LISTEN\n";
        if (StartListener(command, timeoutMs + 20000, attempt, pid_, port_, failures)) return true;
    }
    error_ = "ser2net did not start:" + failures;
    return false;
}

bool Ser2Net::Stop(bool kill) {
    if (pid_ <= 0) return true;
    // Dropped before the kill: once the process is gone its pid may be reused, and a later
    // EndNotedLinuxProcesses would hit a stranger.
    ForgetLinuxProcess(pid_);
    LinuxResult result = RunLinux(EndProcess(pid_, kill), 20000);
    pid_ = 0;
    return result.finished && result.exitCode == 0;
}

bool ScriptedServer::Start(const std::vector<std::string>& pieces, int pauseMs) {
    error_.clear();
    std::string tag = std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::string script = ScratchFile("scripted-" + tag + ".py");
    std::string data = ScratchFile("scripted-" + tag + ".bin");
    received_ = ScratchFile("scripted-" + tag + ".received");
    done_ = ScratchFile("scripted-" + tag + ".done");
    // The server appends to the first file and Done reads the second, so leftovers from an earlier
    // Start would pass for this run's.
    RemoveScratchFile(received_);
    RemoveScratchFile(done_);
    // The pieces: a 4-byte length, then the bytes, each.
    std::string packed;
    for (const std::string& piece : pieces) {
        std::uint32_t n = static_cast<std::uint32_t>(piece.size());
        // Most significant byte first, to match '>I' in the script: 300 becomes 00 00 01 2C.
        for (int i = 3; i >= 0; --i) packed.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        packed += piece;
    }
    HANDLE file = ::CreateFileA(WindowsPathOf(data).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE &&
              ::WriteFile(file, packed.data(), static_cast<DWORD>(packed.size()), &written, nullptr) &&
              written == packed.size();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!ok) {
        error_ = "cannot write " + data;
        return false;
    }
    // The first bytes are written before the record thread starts, so the file keeps the order of
    // arrival. Recording on its own thread drains the client's data while pieces are being sent.
    // The final sleep holds the connection open, for an hour at most.
    std::string python =
        "import socket, struct, sys, threading, time\n"
        "port, data, received, done, pause = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], "
        "float(sys.argv[5]) / 1000\n"
        "raw = open(data, 'rb').read()\n"
        "pieces = []\n"
        "while raw:\n"
        "    n = struct.unpack('>I', raw[:4])[0]\n"
        "    pieces.append(raw[4:4 + n])\n"
        "    raw = raw[4 + n:]\n"
        "server = socket.socket()\n"
        "server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "server.bind(('127.0.0.1', port))\n"
        "server.listen(1)\n"
        "print('listening', flush=True)\n"
        "conn, _ = server.accept()\n"
        "conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)\n"
        "def record():\n"
        "    with open(received, 'ab', buffering=0) as out:\n"
        "        while True:\n"
        "            b = conn.recv(65536)\n"
        "            if not b: return\n"
        "            out.write(b)\n"
        "first = conn.recv(65536)\n"
        "open(received, 'ab').write(first)\n"
        "time.sleep(0.3)\n"
        "threading.Thread(target=record, daemon=True).start()\n"
        "for piece in pieces:\n"
        "    conn.sendall(piece)\n"
        "    time.sleep(pause)\n"
        "open(done, 'w').write('done')\n"
        "time.sleep(3600)\n";
    HANDLE py = ::CreateFileA(WindowsPathOf(script).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ok = py != INVALID_HANDLE_VALUE &&
         ::WriteFile(py, python.data(), static_cast<DWORD>(python.size()), &written, nullptr);
    if (py != INVALID_HANDLE_VALUE) ::CloseHandle(py);
    if (!ok) {
        error_ = "cannot write " + script;
        return false;
    }
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Picks a port on each attempt, so unlike Ser2Net a later Start may listen elsewhere.
        std::string command = std::string(kPickPort) + "setsid /usr/bin/python3 " + ShellQuote(script) +
                              " $port " + ShellQuote(data) + " " + ShellQuote(received_) + " " +
                              ShellQuote(done_) + " " + std::to_string(pauseMs) +
                              " </dev/null >/dev/null 2>&1 &\npid=$!\n" + WaitListening("500") +
                              "echo $pid $port\nss -ltnH \"sport = :$port\" | grep -q LISTEN\n";
        if (StartListener(command, 30000, attempt, pid_, port_, error_)) return true;
    }
    return false;
}

bool ScriptedServer::Stop() {
    if (pid_ <= 0) return true;
    ForgetLinuxProcess(pid_);
    LinuxResult result = RunLinux(EndProcess(pid_, true), 20000);
    pid_ = 0;
    return result.finished && result.exitCode == 0;
}

std::string ScriptedServer::Received() const { return received_.empty() ? "" : ReadScratchFile(received_); }

// A missing file reads as empty, so this is false until the script has written it.
bool ScriptedServer::Done() const { return !done_.empty() && ReadScratchFile(done_) == "done"; }

}  // namespace tevrig
