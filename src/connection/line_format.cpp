#include "connection/line_format.h"

#include "connection/line_settings.h"

namespace tev::connection {

bool ValidLineFormat(const LineFormat& format) {
    if (format.dataBits < 5 || format.dataBits > 8) return false;
    if (format.parity > SPACEPARITY) return false;
    if (format.stopBits > TWOSTOPBITS) return false;
    if (format.dataBits == 5 && format.stopBits == TWOSTOPBITS) return false;
    if (format.dataBits != 5 && format.stopBits == ONE5STOPBITS) return false;
    return format.flow == FlowControl::None || format.flow == FlowControl::RtsCts ||
           format.flow == FlowControl::DtrDsr || format.flow == FlowControl::XonXoff;
}

bool LineFormatFromRecord(const LineSettings* record, LineFormat* format) {
    if (record == nullptr || record->size != sizeof(LineSettings)) return false;
    format->bitsPerSecond = record->bitsPerSecond;
    // As the record's other fields, 0 is the default: a record of zeros
    // with only its size set is the port's line as it is without one.
    format->dataBits = record->dataBits == 0 ? 8 : record->dataBits;
    format->parity = record->parity;
    format->stopBits = record->stopBits;
    format->flow = static_cast<FlowControl>(record->flowControl);
    // Anything but 0 or 1 is refused by ValidLineFormat, not read as "on".
    format->dtrOn = record->dtr == 1;
    format->rtsOn = record->rts == 1;
    return record->dtr <= 1 && record->rts <= 1;
}

void LineFormatToRecord(const LineFormat& format, LineSettings* record) {
    *record = LineSettings{};
    record->size = sizeof(LineSettings);
    record->bitsPerSecond = format.bitsPerSecond;
    record->dataBits = format.dataBits;
    record->parity = format.parity;
    record->stopBits = format.stopBits;
    record->flowControl = static_cast<unsigned char>(format.flow);
    record->dtr = format.dtrOn ? 1 : 0;
    record->rts = format.rtsOn ? 1 : 0;
}

std::uint32_t LineRate(const LineFormat& format, std::uint32_t baudCode) {
    return format.bitsPerSecond != 0 ? format.bitsPerSecond : BaudRateFromIndex(baudCode);
}

}  // namespace tev::connection
