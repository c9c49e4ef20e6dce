// The Coldfire USB-text, serial and TCP streams of the report reader. Until their frames are
// read here, these handlers answer like an empty slot (QV_DLL_internalError and an error line);
// the USB reader already hands an ESP board over to the ESP reader.
#include "devicelib/logger.h"
#include "devicelib/report_device.h"

namespace qv {

// First handler of every CDC, HID and LAN reader: until the board's frames are read here, it
// hands an ESP board over to the ESP reader and otherwise delivers nothing.
QV_Result TQV_ReportDevice::USBGetReport(std::string& text) {
  text.clear();
  if (!report_turn_) return ProcessCommand(text);
  if (device_.PeerType() == QV_Peer_ESP) {
    Log(logger_id_, name_ + ".USBGetReport umschalten auf ESP");
    get_report_ = &TQV_ReportDevice::ESPGetReport;
    return ESPGetReport(text);
  }
  YieldTurnIfCommandsQueued();
  return QV_No_Err;
}

QV_Result TQV_ReportDevice::SerialGetReport(std::string& text) {
  return NoTextHandler("SerialGetReport", text);
}

QV_Result TQV_ReportDevice::ProcessCommandSerial(std::string& text) {
  return NoTextHandler("ProcessCommandSerial", text);
}

QV_Result TQV_ReportDevice::TCPGetReport(std::string& text) {
  return NoTextHandler("TCPGetReport", text);
}

QV_Result TQV_ReportDevice::TCPArchiveGetReport(std::string& text) {
  return NoTextHandler("TCPArchiveGetReport", text);
}

QV_Result TQV_ReportDevice::UnknownGetReportStruct(TQV_ReportStruct& report) {
  return NoStructHandler("UnknownGetReportStruct", report);
}

}  // namespace qv
