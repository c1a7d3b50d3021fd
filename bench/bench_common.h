// Shared pieces of the benchmark programs: statistics, the row format that
// bench/run.sh turns into the table, and CPU readings of this process and of
// the rig's wineserver.
#pragma once

#include "rig/serial_rig.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Nearest-rank percentile; -1 for no samples.
inline double Percentile(std::vector<double> samples, double percent) {
    if (samples.empty()) return -1;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = static_cast<std::size_t>(percent / 100.0 * samples.size() + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > samples.size()) rank = samples.size();
    return samples[rank - 1];
}

inline std::string Format(double value, int decimals = 2) {
    if (value < 0) return "n/a";
    char text[64];
    if (value >= 1e6) {
        std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
    } else if (value >= 1e4) {
        std::snprintf(text, sizeof text, "%.0f", value);
    } else {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    }
    return text;
}

inline std::string Ratio(double ours, double floor) {
    if (ours < 0 || floor <= 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ours / floor);
    return text;
}

// One line of the table. run.sh keeps the lines that start with "ROW\t".
inline void Row(const std::string& id, const std::string& what, const std::string& ours,
                const std::string& floor, const std::string& ratio, const std::string& verdict,
                const std::string& note) {
    std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", id.c_str(), what.c_str(), ours.c_str(),
                floor.c_str(), ratio.c_str(), verdict.empty() ? "-" : verdict.c_str(),
                note.c_str());
    std::fflush(stdout);
}

inline void Info(const std::string& text) {
    std::printf("  %s\n", text.c_str());
    std::fflush(stdout);
}

// utime + stime of a Linux process in ms, read from /proc as Z:\proc\<pid>\stat;
// all threads count, also the Unix-side ones Wine starts, and threads that
// have ended. -1 when unreadable. (Wine's server opens files for its clients,
// so Z:\proc\self is the wineserver, not this process.)
inline double LinuxCpuMs(const std::string& pid) {
    FILE* file = std::fopen(("Z:\\proc\\" + pid + "\\stat").c_str(), "rb");
    if (file == nullptr) return -1;
    char buffer[2048];
    std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[got] = 0;
    // Fields after the command name, which sits in parentheses.
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr) return -1;
    ++p;
    unsigned long long field[16] = {};
    // state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(14) stime(15)
    char state = 0;
    if (std::sscanf(p, " %c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &state,
                    &field[4], &field[5], &field[6], &field[7], &field[8], &field[9], &field[10],
                    &field[11], &field[12], &field[13], &field[14], &field[15]) != 13) {
        return -1;
    }
    const double ticksPerSecond = 100.0;  // USER_HZ on Linux
    return static_cast<double>(field[14] + field[15]) * 1000.0 / ticksPerSecond;
}

// The pid of the wineserver of this rig's prefix ("" when not found): the one
// whose working folder is the server folder Wine names after the prefix's
// device and inode (under /tmp/.wine-<uid> or a private /tmp/wine-* folder).
inline std::string RigWineserverPid() {
    tevrig::LinuxResult result = tevrig::RunLinux(
        "d=server-$(printf %x $(stat -L -c %d \"$WINEPREFIX\"))-"
        "$(printf %x $(stat -L -c %i \"$WINEPREFIX\"))\n"
        "for p in $(pgrep wineserver); do\n"
        "  [ \"$(basename \"$(readlink /proc/$p/cwd)\")\" = \"$d\" ] && echo $p\n"
        "done\ntrue");
    std::string pid;
    for (char c : result.output) {
        if (c < '0' || c > '9') break;
        pid += c;
    }
    return pid;
}

// This Wine process's Linux pid, which bench/run.sh hands over as
// TEV_UNIX_PID (the shell's $$ before it execs Wine); "" when not given or
// when that pid is not alive.
inline std::string SelfUnixPid() {
    std::string pid = tevrig::Env("TEV_UNIX_PID");
    if (pid.empty() || LinuxCpuMs(pid) < 0) return std::string();
    return pid;
}

// CPU use over a window: this process (from /proc, falling back to
// GetProcessTimes) and the rig's wineserver.
class CpuWindow {
public:
    explicit CpuWindow(const std::string& serverPid) : serverPid_(serverPid), selfPid_(SelfUnixPid()) {}
    void Start() {
        wall0_ = tevrig::NowMs();
        self0_ = SelfMs();
        times0_ = tevrig::ProcessCpuMs();
        server0_ = serverPid_.empty() ? -1 : LinuxCpuMs(serverPid_);
    }
    void Stop() {
        wall_ = tevrig::NowMs() - wall0_;
        self_ = SelfMs() - self0_;
        times_ = tevrig::ProcessCpuMs() - times0_;
        double server = serverPid_.empty() ? -1 : LinuxCpuMs(serverPid_);
        server_ = (server < 0 || server0_ < 0) ? -1 : server - server0_;
    }
    double WallMs() const { return wall_; }
    // Percent of one core.
    double SelfPercent() const { return wall_ > 0 ? 100.0 * self_ / wall_ : -1; }
    // /proc counts in ticks of 10 ms: the smallest share of a core it can show.
    double SelfResolutionPercent() const { return wall_ > 0 ? 100.0 * 10.0 / wall_ : -1; }
    // The same from GetProcessTimes, as Wine reports it.
    double TimesPercent() const { return wall_ > 0 ? 100.0 * times_ / wall_ : -1; }
    double ServerPercent() const { return (wall_ > 0 && server_ >= 0) ? 100.0 * server_ / wall_ : -1; }

private:
    double SelfMs() const {
        double ms = selfPid_.empty() ? -1 : LinuxCpuMs(selfPid_);
        return ms >= 0 ? ms : tevrig::ProcessCpuMs();
    }
    std::string serverPid_;
    std::string selfPid_;
    double wall0_ = 0, self0_ = 0, server0_ = 0;
    double wall_ = 0, self_ = 0, server_ = 0;
    double times0_ = 0, times_ = 0;
};

}  // namespace bench
