/*
 * Turns the text of a setting into a receive strategy: blanks at both ends are trimmed, the rest
 * is compared with three known words, and without a match the choice rests on underWine alone.
 */
#include "platform/receive_strategy.h"

#include <cctype>
#include <cstring>

namespace tev::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when text[0, length) is word, whatever the case of its letters.
bool SameWord(const char* text, std::size_t length, const char* word) {
    if (std::strlen(word) != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        // tolower is undefined for negative char values, hence the cast. Only text is folded, so
        // word must be given in lower case.
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    }
    return true;
}

}  // namespace

ReceiveStrategy ChooseReceiveStrategy(const char* setting, bool underWine) {
    const ReceiveStrategy automatic =
        underWine ? ReceiveStrategy::PendingReads : ReceiveStrategy::CommEvents;
    if (setting == nullptr) return automatic;
    const char* begin = setting;
    while (IsBlank(*begin)) ++begin;
    // " Poll " is left with length 4 and matches; blanks alone leave length 0 and match nothing.
    std::size_t length = std::strlen(begin);
    while (length > 0 && IsBlank(begin[length - 1])) --length;
    if (SameWord(begin, length, "events")) return ReceiveStrategy::CommEvents;
    if (SameWord(begin, length, "reads")) return ReceiveStrategy::PendingReads;
    if (SameWord(begin, length, "poll")) return ReceiveStrategy::QueuePoll;
    return automatic;
}

}  // namespace tev::platform
