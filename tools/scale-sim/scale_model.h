// The weighing scale that scale-sim plays: its readings over time, its
// output lines and its answers to commands. Pure: time comes in as an
// argument, so the behaviour can be checked without a port.
#ifndef TEV_TOOLS_SCALE_MODEL_H
#define TEV_TOOLS_SCALE_MODEL_H

#include <string>
#include <vector>

namespace scalesim {

enum class Mode { Continuous, Command, Silent };

struct ScaleConfig {
    std::vector<double> weights{1.23};  // gross weights in kg, each held for holdMs
    unsigned holdMs = 1500;             // time each weight of the list is held
    unsigned settleMs = 400;            // after a change the reading is unstable this long
    double capacity = 30.0;             // readings above this are overload
};

// A reading as the scale reports it: header "ST" stable, "US" unstable,
// "OL" overload; kind "GS" gross, "NT" net (after a tare).
struct Reading {
    std::string status;
    std::string kind;
    double value = 0.0;
};

class ScaleModel {
public:
    explicit ScaleModel(ScaleConfig config);

    // The reading at elapsedMs since the simulation started.
    Reading ReadingAt(unsigned elapsedMs) const;

    // Zero makes the present gross load read 0.00; tare makes the present
    // reading the tare, so that later readings are net.
    void Zero(unsigned elapsedMs);
    void Tare(unsigned elapsedMs);

    // One line of output for the reading at elapsedMs, with CR LF.
    std::string LineAt(unsigned elapsedMs) const;

    // The answer to one command line (without its CR); empty for none.
    // W: one weight line; Z: zero, answered with the new reading;
    // T: tare, answered with the new reading; anything else: "?" CR.
    std::string Answer(const std::string& command, unsigned elapsedMs);

private:
    double LoadAt(unsigned elapsedMs, bool* settling) const;

    ScaleConfig config_;
    double zeroOffset_ = 0.0;
    double tare_ = 0.0;
    bool tared_ = false;
};

// "ST,GS,+0001.23,kg" CR LF: status, kind, signed value with two decimals in
// eight characters, unit.
std::string FormatLine(const Reading& reading);

}  // namespace scalesim

#endif
