#include "trace_follow.h"

namespace trace {

namespace {

// The first record of a file is a few hundred bytes; a first line longer
// than this is compared on these bytes alone.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

void Follower::Split(std::vector<Piece>* pieces) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = partial_.find('\n', start);
        if (end == std::string::npos) break;
        std::size_t stop = end;
        if (stop > start && partial_[stop - 1] == '\r') --stop;  // a file that went through an editor
        pieces->push_back({Piece::Kind::Line, partial_.substr(start, stop - start)});
        start = end + 1;
    }
    partial_.erase(0, start);
}

void Follower::ReadOn(const std::string& name, bool toTheEnd, std::vector<Piece>* pieces) {
    for (;;) {
        std::string bytes;
        unsigned long long size = 0;
        more_ = false;
        if (!files_.Read(name, offset_, kChunk, &bytes, &size)) return;
        offset_ += bytes.size();
        partial_ += bytes;
        Split(pieces);
        more_ = offset_ < size;
        if (!more_ || !toTheEnd) return;
    }
}

void Follower::Poll(std::vector<Piece>* pieces) {
    std::string top;
    unsigned long long size = 0;
    const bool there = files_.Read(path_, 0, kHeadBytes, &top, &size);
    if (there) seen_ = true;
    const bool replaced = there && !head_.empty() && (top.compare(0, head_.size(), head_) != 0 || size < offset_);
    if (replaced || (!there && offset_ > 0)) {
        // Whatever the old file got after the last look is in FILE.1 now, if
        // it rolled over; a file made afresh (the trace switched on again)
        // has no such tail.
        std::string oldTop;
        unsigned long long oldSize = 0;
        const std::string older = path_ + ".1";
        if (!head_.empty() && files_.Read(older, 0, head_.size(), &oldTop, &oldSize) && oldTop == head_ &&
            oldSize >= offset_) {
            // FILE.1 is gone by the next roll-over: all of it now.
            ReadOn(older, true, pieces);
            if (!partial_.empty()) pieces->push_back({Piece::Kind::CutLine, partial_});
            pieces->push_back({Piece::Kind::Note, "(the trace rolled over: " + older + " holds what came before)"});
        } else {
            if (!partial_.empty()) pieces->push_back({Piece::Kind::CutLine, partial_});
            pieces->push_back({Piece::Kind::Note, "(" + path_ + " was made afresh: reading it from its start)"});
        }
        offset_ = 0;
        head_.clear();
        partial_.clear();
        if (!there) return;
    }
    if (!there) return;
    if (head_.empty()) {
        // The first line, once whole, tells this file from the next one.
        const std::size_t end = top.find('\n');
        if (end != std::string::npos) head_ = top.substr(0, end + 1);
        else if (top.size() >= kHeadBytes) head_ = top;
    }
    ReadOn(path_, false, pieces);
}

void Follower::Finish(std::vector<Piece>* pieces) {
    if (!partial_.empty()) pieces->push_back({Piece::Kind::CutLine, partial_});
    partial_.clear();
}

}  // namespace trace
