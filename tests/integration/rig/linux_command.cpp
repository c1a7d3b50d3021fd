#include "rig/serial_rig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <set>

namespace tevrig {
namespace {

std::string ReadWholeFile(const std::string& windowsPath) {
    std::string text;
    FILE* file = std::fopen(windowsPath.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text;
}

bool WriteWholeFile(const std::string& windowsPath, const std::string& text) {
    FILE* file = std::fopen(windowsPath.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

// A Linux folder private to this build's rig (TEV_BINARY_DIR is per build, so
// Wine process ids, which repeat across builds, stay apart).
std::string ScratchRoot() {
    std::string root = Env("TEV_BINARY_DIR");
    if (root.empty()) root = "/tmp";
    root += "/rig-scratch";
    ::CreateDirectoryA(WindowsPathOf(root).c_str(), nullptr);
    return root;
}

}  // namespace

std::string ScratchFile(const std::string& name) {
    return ScratchRoot() + "/" + std::to_string(::GetCurrentProcessId()) + "-" + name;
}

std::string ReadScratchFile(const std::string& linuxPath) { return ReadWholeFile(WindowsPathOf(linuxPath)); }

void RemoveScratchFile(const std::string& linuxPath) { ::DeleteFileA(WindowsPathOf(linuxPath).c_str()); }

double NowMs() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration<double, std::milli>(steady_clock::now() - start).count();
}

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
    double deadline = NowMs() + timeoutMs;
    while (!condition()) {
        if (NowMs() > deadline) return false;
        ::Sleep(2);
    }
    return true;
}

std::string WindowsPathOf(const std::string& linuxPath) {
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

std::string Env(const char* name) {
    char buffer[4096];
    DWORD length = ::GetEnvironmentVariableA(name, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return std::string();
    return std::string(buffer, length);
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The command goes into a script file, so no quoting survives Wine's command
// line handling; the script redirects its own streams before anything else,
// so no Linux process keeps the test runner's pipes open.
LinuxResult RunLinux(const std::string& command, DWORD timeoutMs) {
    static std::atomic<unsigned> counter{0};
    LinuxResult result;
    // Process ids repeat, so the time goes into the name too.
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    std::string dir = ScratchRoot() + "/" + std::to_string(::GetCurrentProcessId()) + "-" +
                      std::to_string(counter.fetch_add(1)) + "-" +
                      std::to_string(static_cast<unsigned long long>(now.QuadPart));
    std::string winDir = WindowsPathOf(dir);
    ::CreateDirectoryA(winDir.c_str(), nullptr);
    std::string script =
        "exec </dev/null >" + ShellQuote(dir + "/out") + " 2>&1\n" +
        "(\n" + command + "\n)\n" +
        "echo $? >" + ShellQuote(dir + "/rc.tmp") + "\n" +
        "mv " + ShellQuote(dir + "/rc.tmp") + " " + ShellQuote(dir + "/rc") + "\n" +
        // A caller that gave up leaves the clean-up to the script.
        "[ -e " + ShellQuote(dir + "/abandoned") + " ] && rm -rf " + ShellQuote(dir) + "\n";
    if (!WriteWholeFile(winDir + "\\run.sh", script)) {
        result.output = "cannot write the script in " + dir;
        return result;
    }

    // A busy wineserver now and then refuses to start a process: the script
    // has not run then, so it is started again after a pause.
    std::string commandLine = "/bin/sh " + dir + "/run.sh";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD createError = 0;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        if (::CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                             nullptr, &startup, &process)) {
            createError = 0;
            break;
        }
        createError = ::GetLastError();
        ::Sleep(100 * attempt);
    }
    if (createError != 0) {
        result.output = "CreateProcessA failed: " + std::to_string(createError);
        return result;
    }
    // Wine gives no handles for a Unix process, but leaves stack garbage in
    // hThread (seen: 0x12, 0x21f410, 0x6e00750072005c). Closing that closed
    // whatever handle of this process the value happened to name: once it
    // was the test's standard output (0x12 names 0x10), and the rest of the
    // run's output was lost. So nothing that came back is closed.

    std::string rcFile = winDir + "\\rc";
    double deadline = NowMs() + timeoutMs;
    while (::GetFileAttributesA(rcFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (NowMs() > deadline) {
            result.output = ReadWholeFile(winDir + "\\out");
            WriteWholeFile(winDir + "\\abandoned", "");
            return result;
        }
        ::Sleep(2);
    }
    result.finished = true;
    result.exitCode = std::atoi(ReadWholeFile(rcFile).c_str());
    result.output = ReadWholeFile(winDir + "\\out");
    ::DeleteFileA(rcFile.c_str());
    ::DeleteFileA((winDir + "\\out").c_str());
    ::DeleteFileA((winDir + "\\run.sh").c_str());
    ::RemoveDirectoryA(winDir.c_str());
    return result;
}

namespace {

std::mutex& NotedLock() {
    static std::mutex lock;
    return lock;
}

std::set<int>& Noted() {
    static std::set<int> pids;
    return pids;
}

}  // namespace

void NoteLinuxProcess(int pid) {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lock(NotedLock());
    Noted().insert(pid);
}

void ForgetLinuxProcess(int pid) {
    std::lock_guard<std::mutex> lock(NotedLock());
    Noted().erase(pid);
}

void EndNotedLinuxProcesses() {
    std::string command = "kill";
    {
        std::lock_guard<std::mutex> lock(NotedLock());
        if (Noted().empty()) return;
        for (int pid : Noted()) command += " " + std::to_string(pid);
        Noted().clear();
    }
    RunLinux(command + " 2>/dev/null; sleep 0.2; " + command + " -9 2>/dev/null; true", 5000);
}

std::string Pattern(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    unsigned value = seed;
    for (char& c : bytes) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return bytes;
}

LinuxEcho::LinuxEcho(int farNumber)
    : link_(Env("WINEPREFIX") + "/dosdevices/com" + std::to_string(farNumber)) {}

// As PtyPair::Start: cat's pid goes to a file at once, so that an attempt
// whose shell was given up on under load is ended before the next.
bool LinuxEcho::Start() {
    if (pid_ > 0) return true;
    std::string pidFile = ScratchFile("echo-" + std::to_string(std::hash<std::string>()(link_)) + ".pid");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        LinuxResult result = RunLinux("rm -f " + ShellQuote(pidFile) + "\nsetsid sh -c 'exec cat <\"$0\" >\"$0\"' " +
                                      ShellQuote(link_) + " </dev/null >/dev/null 2>&1 &\necho $! >" +
                                      ShellQuote(pidFile) + "\necho $!");
        pid_ = std::atoi(result.output.c_str());
        if (pid_ <= 0) pid_ = std::atoi(ReadScratchFile(pidFile).c_str());
        NoteLinuxProcess(pid_);
        if (result.finished && result.exitCode == 0 && pid_ > 0) break;
        Stop();
    }
    RemoveScratchFile(pidFile);
    return pid_ > 0;
}

void LinuxEcho::Stop() {
    if (pid_ > 0) {
        ForgetLinuxProcess(pid_);
        RunLinux("kill " + std::to_string(pid_) + " 2>/dev/null; true");
    }
    pid_ = 0;
}

}  // namespace tevrig
