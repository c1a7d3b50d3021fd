// Reading a trace file that the library may still be writing: new complete
// lines on each look, a roll-over followed into the fresh file. The library
// renames FILE to FILE.1 when FILE is full and starts FILE again, so a
// reader that finds FILE shorter than what it has read, or beginning with
// another first line, reads the rest of the old file from FILE.1 before it
// starts again at the top of FILE. Pure: the files come through Files, so a
// fake can play the library's renames.
#ifndef TEV_TOOLS_MONITOR_TRACE_FOLLOW_H
#define TEV_TOOLS_MONITOR_TRACE_FOLLOW_H

#include <cstddef>
#include <string>
#include <vector>

namespace trace {

class Files {
public:
    virtual ~Files() = default;
    // Up to max bytes of the file from offset into *bytes, its whole size
    // into *size; false when it cannot be opened (not there yet, or gone).
    virtual bool Read(const std::string& name, unsigned long long offset, std::size_t max, std::string* bytes,
                      unsigned long long* size) = 0;
};

struct Piece {
    enum class Kind {
        Line,     // a complete line, without its end of line
        CutLine,  // the end of a file that was left without an end of line
        Note,     // what the reader did: a roll-over followed, a file replaced
    };
    Kind kind;
    std::string text;
};

class Follower {
public:
    Follower(Files& files, std::string path) : files_(files), path_(std::move(path)) {}

    // One look at the file: what is new since the last look, up to a chunk
    // of it, so that a reader of a large file prints as it goes.
    void Poll(std::vector<Piece>* pieces);
    // Whether the last look left bytes of the file unread.
    bool More() const { return more_; }
    // At the end of reading: bytes after the last end of line, as a cut line.
    void Finish(std::vector<Piece>* pieces);

    bool SeenFile() const { return seen_; }

private:
    // Reads name from offset, a chunk or to its end; complete lines out, the
    // rest kept.
    void ReadOn(const std::string& name, bool toTheEnd, std::vector<Piece>* pieces);
    void Split(std::vector<Piece>* pieces);

    Files& files_;
    std::string path_;
    bool seen_ = false;
    bool more_ = false;
    unsigned long long offset_ = 0;  // bytes of the present file taken
    std::string head_;               // its first line with its end of line, once complete
    std::string partial_;            // bytes after its last end of line
};

}  // namespace trace

#endif
