#include "rig/serial_rig.h"

#include <cstdlib>

namespace tevrig {
namespace {

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Shell text that waits (up to about timeoutMs) until process $pid has ended.
// A process that nobody reaps stays as a zombie: that counts as ended.
std::string WaitUntilGone(const std::string& pid, DWORD timeoutMs) {
    return "n=0; while [ -d /proc/" + pid + " ] && [ \"$(cut -d' ' -f3 /proc/" + pid +
           "/stat 2>/dev/null)\" != Z ] && [ $n -lt " + std::to_string(timeoutMs / 10) +
           " ]; do sleep 0.01; n=$((n+1)); done\n[ $n -lt " + std::to_string(timeoutMs / 10) +
           " ]";
}

// Shell text that, when the ptys answer as UARTs (tools/pty-uart), tells the
// preload object that the two ptys are the ends of one cable, each with DTR
// and RTS on as a tty has them after open, so that each end reads the
// other's DTR and RTS as its DSR, CD and CTS.
std::string PairLinesCommand(const std::string& nearLink, const std::string& farLink) {
    return "[ -n \"$TEV_PTY_LINES\" ] || exit 0\n"
           "a=$(readlink " + nearLink + "); a=${a#/dev/pts/}\n"
           "b=$(readlink " + farLink + "); b=${b#/dev/pts/}\n"
           "rm -f \"$TEV_PTY_LINES/pts$a\" \"$TEV_PTY_LINES/pts$b\"\n"
           "echo $b > \"$TEV_PTY_LINES/pair$a\" && echo $a > \"$TEV_PTY_LINES/pair$b\"\n";
}

}  // namespace

PtyPair::PtyPair(int nearNumber, int farNumber) : near_(nearNumber), far_(farNumber) {}

PtyPair::~PtyPair() { Vanish(); }

std::string PtyPair::LinkPath(int number) const {
    return Env("WINEPREFIX") + "/dosdevices/com" + std::to_string(number);
}

std::string PtyPair::NearName() const { return "COM" + std::to_string(near_); }
std::string PtyPair::FarName() const { return "COM" + std::to_string(far_); }
std::string PtyPair::NearDevice() const { return "\\\\.\\" + NearName(); }
std::string PtyPair::FarDevice() const { return "\\\\.\\" + FarName(); }

bool PtyPair::Start(DWORD timeoutMs) {
    error_.clear();
    if (pid_ > 0) return true;
    if (Env("WINEPREFIX").empty()) {
        error_ = "WINEPREFIX is not set";
        return false;
    }
    std::string nearLink = ShellQuote(LinkPath(near_));
    std::string farLink = ShellQuote(LinkPath(far_));
    std::string tries = std::to_string(timeoutMs / 10);
    // setsid in a background job does not fork, so $! is socat's own pid.
    std::string command =
        "rm -f " + nearLink + " " + farLink + "\n" +
        "setsid socat pty,raw,echo=0,link=" + nearLink + " pty,raw,echo=0,link=" + farLink +
        " </dev/null >/dev/null 2>&1 &\n" +
        "pid=$!\n"
        "n=0; while { [ ! -e " + nearLink + " ] || [ ! -e " + farLink + " ]; } && [ $n -lt " + tries +
        " ]; do sleep 0.01; n=$((n+1)); done\n"
        "echo $pid\n"
        "readlink " + nearLink + "\n"
        "[ -e " + nearLink + " ] && [ -e " + farLink + " ] || exit 1\n" +
        PairLinesCommand(nearLink, farLink);
    LinuxResult result = RunLinux(command, timeoutMs + 5000);
    std::string output = result.output;
    std::size_t newline = output.find('\n');
    pid_ = std::atoi(output.substr(0, newline).c_str());
    NoteLinuxProcess(pid_);
    if (newline != std::string::npos) nearPty_ = Trim(output.substr(newline + 1));
    if (!result.finished || result.exitCode != 0 || pid_ <= 0) {
        error_ = "socat did not make " + NearName() + "/" + FarName() + ": " + output;
        Vanish();
        return false;
    }
    return true;
}

bool PtyPair::Vanish(DWORD timeoutMs) {
    std::string command = "rm -f " + ShellQuote(LinkPath(near_)) + " " + ShellQuote(LinkPath(far_));
    if (pid_ > 0) {
        ForgetLinuxProcess(pid_);
        std::string pid = std::to_string(pid_);
        command = "kill " + pid + " 2>/dev/null\n" + WaitUntilGone(pid, timeoutMs) + "\nrc=$?\n" +
                  command + "\nexit $rc";
    }
    LinuxResult result = RunLinux(command, timeoutMs + 5000);
    pid_ = 0;
    nearPty_.clear();
    return result.finished && result.exitCode == 0;
}

}  // namespace tevrig
