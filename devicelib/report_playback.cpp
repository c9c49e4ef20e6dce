// The report reader's handlers of recorded streams and of the demo stream. Until those formats
// are read here, they answer like an empty slot (QV_DLL_internalError and an error line).
#include "devicelib/logger.h"
#include "devicelib/report_device.h"

namespace qv {

namespace FileDevice {

void SetTimestampReceived(TQV_BaseDevice& device, bool flag) {
  if (!flag) return;
  auto* file = dynamic_cast<TQV_FileDevice*>(&device);
  if (file == nullptr || file->TimestampReceived()) return;
  if (file->MarkTimestampReceived()) Log(device.LoggerID(), "FileDevice.SetTimestampReceived");
}

}  // namespace FileDevice

QV_Result TQV_ReportDevice::FileGetBinReport(std::string& text) {
  return NoTextHandler("FileGetBinReport", text);
}

QV_Result TQV_ReportDevice::FileGetTextReport(std::string& text) {
  return NoTextHandler("FileGetTextReport", text);
}

QV_Result TQV_ReportDevice::FileProcessCommand(std::string& text) {
  return NoTextHandler("FileProcessCommand", text);
}

void TQV_ReportDevice::FileProcessCommandStruct(TQV_ReportStruct& report) {
  NoStructHandler("FileProcessCommandStruct", report);
}

QV_Result TQV_ReportDevice::DemoGetReport(std::string& text) {
  return NoTextHandler("DemoGetReport", text);
}

QV_Result TQV_ReportDevice::DemoProcessCommand(std::string& text) {
  return NoTextHandler("DemoProcessCommand", text);
}

QV_Result TQV_ReportDevice::DemoGetReportStruct(TQV_ReportStruct& report) {
  return NoStructHandler("DemoGetReportStruct", report);
}

void TQV_ReportDevice::DemoProcessCommandStruct(TQV_ReportStruct& report) {
  NoStructHandler("DemoProcessCommandStruct", report);
}

}  // namespace qv
