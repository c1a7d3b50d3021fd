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

// Under load socat can take seconds to make its ptys, or the shell that
// starts it can be slow to come up, so a failed attempt is ended and tried
// again with a longer wait. socat's pid goes to a file the moment it exists,
// so that an attempt given up on is still ended, whatever its shell did.
bool PtyPair::Start(DWORD timeoutMs) {
    error_.clear();
    if (pid_ > 0) return true;
    if (Env("WINEPREFIX").empty()) {
        error_ = "WINEPREFIX is not set";
        return false;
    }
    std::string nearLink = ShellQuote(LinkPath(near_));
    std::string farLink = ShellQuote(LinkPath(far_));
    std::string pidFile = ScratchFile("pair" + std::to_string(near_) + ".pid");
    std::string failures;
    DWORD wait = timeoutMs;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt, wait *= 2) {
        std::string tries = std::to_string(wait / 10);
        // setsid in a background job does not fork, so $! is socat's own pid.
        std::string command =
            "rm -f " + nearLink + " " + farLink + " " + ShellQuote(pidFile) + "\n" +
            "setsid socat pty,raw,echo=0,link=" + nearLink + " pty,raw,echo=0,link=" + farLink +
            " </dev/null >/dev/null 2>&1 &\n" +
            "pid=$!\n"
            "echo $pid >" + ShellQuote(pidFile) + "\n"
            "n=0; while { [ ! -e " + nearLink + " ] || [ ! -e " + farLink + " ]; } && [ $n -lt " + tries +
            " ] && kill -0 $pid 2>/dev/null; do sleep 0.01; n=$((n+1)); done\n"
            "echo $pid\n"
            "readlink " + nearLink + "\n"
            "[ -e " + nearLink + " ] && [ -e " + farLink + " ] || exit 1\n" +
            PairLinesCommand(nearLink, farLink);
        LinuxResult result = RunLinux(command, wait + 20000);
        std::string output = result.output;
        std::size_t newline = output.find('\n');
        pid_ = std::atoi(output.substr(0, newline).c_str());
        if (pid_ <= 0) pid_ = std::atoi(ReadScratchFile(pidFile).c_str());
        NoteLinuxProcess(pid_);
        if (newline != std::string::npos) nearPty_ = Trim(output.substr(newline + 1));
        if (result.finished && result.exitCode == 0 && pid_ > 0) {
            RemoveScratchFile(pidFile);
            return true;
        }
        failures += "\n  attempt " + std::to_string(attempt) + " (" + std::to_string(wait) + " ms): " +
                    (result.finished ? "exit " + std::to_string(result.exitCode) : std::string("no end")) +
                    ", pid " + std::to_string(pid_) + ", output: " + output;
        Vanish();
    }
    RemoveScratchFile(pidFile);
    error_ = "socat did not make " + NearName() + "/" + FarName() + ":" + failures;
    return false;
}

bool PtyPair::Vanish(DWORD timeoutMs) {
    std::string command = "rm -f " + ShellQuote(LinkPath(near_)) + " " + ShellQuote(LinkPath(far_));
    if (pid_ > 0) {
        ForgetLinuxProcess(pid_);
        std::string pid = std::to_string(pid_);
        // A socat that does not end on TERM (stopped, or stuck under load)
        // is killed, so that no pair outlives its test.
        command = "kill " + pid + " 2>/dev/null\n" + WaitUntilGone(pid, timeoutMs) + "\nrc=$?\n" +
                  "if [ $rc -ne 0 ]; then kill -9 " + pid + " 2>/dev/null; " + WaitUntilGone(pid, 2000) +
                  "; rc=$?; fi\n" + command + "\nexit $rc";
    }
    LinuxResult result = RunLinux(command, timeoutMs + 20000);
    pid_ = 0;
    nearPty_.clear();
    return result.finished && result.exitCode == 0;
}

}  // namespace tevrig
