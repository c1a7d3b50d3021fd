/*
 * Works out what the scale shows from elapsed time, the list of weights, the zero offset and the
 * tare. ReadingAt takes the load from LoadAt and corrects it; LineAt turns that reading into text.
 * Answer carries out a zero or tare first and formats afterwards, so the line it returns already
 * shows the effect.
 */
#include "scale_model.h"

#include <cmath>
#include <cstdio>

namespace scalesim {

ScaleModel::ScaleModel(ScaleConfig config) : config_(std::move(config)) {
    // LoadAt divides by the list size and by holdMs, so neither may be 0.
    if (config_.weights.empty()) config_.weights.push_back(0.0);
    if (config_.holdMs == 0) config_.holdMs = 1;
}

// The load on the pan: each listed weight is held for holdMs, the list
// repeating; for settleMs after a change the load swings towards the new value.
double ScaleModel::LoadAt(unsigned elapsedMs, bool* settling) const {
    const size_t count = config_.weights.size();
    const size_t step = (elapsedMs / config_.holdMs) % count;
    const unsigned intoStep = elapsedMs % config_.holdMs;
    const double target = config_.weights[step];
    const double previous = config_.weights[(step + count - 1) % count];
    // The very first hold has no weight before it and starts stable; when the list comes round
    // again, step 0 follows the last weight.
    const bool changed = (elapsedMs >= config_.holdMs || step != 0) && previous != target;
    *settling = changed && intoStep < config_.settleMs;
    if (!*settling) return target;
    const double progress = static_cast<double>(intoStep) / config_.settleMs;
    // An overshoot that dies away, like a pan that is still swinging.
    const double swing = std::sin(progress * 3.14159265 * 3.0) * (1.0 - progress) * 0.15;
    // From 0 to 10 at half the settling time the swing is -0.075, which gives 4.25.
    return previous + (target - previous) * (progress + swing);
}

Reading ScaleModel::ReadingAt(unsigned elapsedMs) const {
    bool settling = false;
    const double gross = LoadAt(elapsedMs, &settling) - zeroOffset_;
    Reading reading;
    reading.kind = tared_ ? "NT" : "GS";
    reading.value = tared_ ? gross - tare_ : gross;
    // Overload is judged before the tare is taken off, so a tare cannot hide it.
    if (gross > config_.capacity) {
        reading.status = "OL";
        reading.value = 9999.99;
    } else {
        reading.status = settling ? "US" : "ST";
    }
    return reading;
}

void ScaleModel::Zero(unsigned elapsedMs) {
    bool settling = false;
    zeroOffset_ = LoadAt(elapsedMs, &settling);
    tared_ = false;
    tare_ = 0.0;
}

void ScaleModel::Tare(unsigned elapsedMs) {
    bool settling = false;
    // Taken from gross, so a second tare replaces the first instead of adding to it.
    tare_ = LoadAt(elapsedMs, &settling) - zeroOffset_;
    tared_ = true;
}

std::string ScaleModel::LineAt(unsigned elapsedMs) const {
    return FormatLine(ReadingAt(elapsedMs));
}

std::string ScaleModel::Answer(const std::string& command, unsigned elapsedMs) {
    if (command == "W") return LineAt(elapsedMs);
    if (command == "Z") {
        Zero(elapsedMs);
        return LineAt(elapsedMs);
    }
    if (command == "T") {
        Tare(elapsedMs);
        return LineAt(elapsedMs);
    }
    return "?\r";
}

std::string FormatLine(const Reading& reading) {
    double value = reading.value;
    if (std::fabs(value) < 0.005) value = 0.0;  // no "-0000.00"
    if (value > 9999.99) value = 9999.99;
    if (value < -9999.99) value = -9999.99;
    char text[64];
    std::snprintf(text, sizeof text, "%s,%s,%+08.2f,kg\r\n", reading.status.c_str(),
                  reading.kind.c_str(), value);
    return text;
}

}  // namespace scalesim
