// Reading trace files back in the trace's tests.
#pragma once

#include "dll_under_test.h"

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Names the trace files of the tests and reads their records back by plain text search, without a
// JSON parser. LinesOf splits a file into records, Field and WellFormed look into one record, and
// Hex brings raw bytes into the form of the trace's hex field. The process id in the name keeps
// test processes running side by side apart.
inline std::string TracePath(const char* name) {
    char folder[MAX_PATH];
    DWORD length = ::GetTempPathA(sizeof folder, folder);
    std::string path(folder, length);
    return path + "tev-trace-" + std::to_string(::GetCurrentProcessId()) + "-" + name + ".trace";
}

inline std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline void Remove(const std::string& path) {
    ::DeleteFileA(path.c_str());
    // Numbered files beside it, .1 to .3, go too; a file that is not there is no error.
    for (int n = 1; n < 4; ++n) ::DeleteFileA((path + "." + std::to_string(n)).c_str());
}

// The raw value of key in a record: a number as written, a string's inside.
inline std::string Field(const std::string& line, const std::string& key) {
    std::string pattern = "\"" + key + "\":";
    std::size_t at = line.find(pattern);
    if (at == std::string::npos) return "<none>";
    at += pattern.size();
    if (line[at] == '"') {
        // A backslash skips two characters, so an escaped quote does not end the string. The
        // escapes stay in the result.
        std::size_t end = at + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        return line.substr(at + 1, end - at - 1);
    }
    // A number ends at the comma or closing brace: 3 from "n":3, for example.
    std::size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

inline bool WellFormed(const std::string& line) {
    return line.rfind("{\"t\":", 0) == 0 && !line.empty() && line.back() == '}' &&
           line.find("\"thr\":") != std::string::npos && line.find("\"k\":\"") != std::string::npos;
}

inline TraceState StateOf(const tevtest::TevSerialApi& api) {
    TraceState state{};
    // GetTraceState refuses a size that is too small, so it is set before the call.
    state.size = sizeof state;
    api.GetTraceState(&state);
    return state;
}

}  // namespace
