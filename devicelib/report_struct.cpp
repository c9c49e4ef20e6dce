/*
 * Fills and reads the typed report record. The setters of data check the length or count first,
 * then either write kind, header, length and bytes or turn the record into an Error, which keeps
 * Length within the data area. The readers take numbers back out of the same bytes: values are
 * little-endian, while the 16-bit and 32-bit views of a message are big-endian. The text form is
 * built on demand and kept in the record, so a setter that changes the record has to drop it.
 */
#include "devicelib/report_struct.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "devicelib/byte_order.h"
#include "devicelib/format_settings.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// Result, Time and the old bytes behind the new length stay as they were. Setters call this after
// their checks, so a refused call still finds the previous header for its Error record.
void BeginSet(TQV_ReportStruct& r, uint8_t kind, uint16_t header, int32_t length) {
  r.Kind = kind;
  r.Header = header;
  r.Length = length;
  r.DumpText.clear();
  r.SecondText.clear();
}

// "Invalid data len <n>" for a length the data area cannot take.
void SetInvalidLength(TQV_ReportStruct& r, int64_t length) {
  ReportStructSetError(r, QV_Err_BadFormat, "Invalid data len " + std::to_string(length));
}

// The test for a negative count precedes the cast, which would turn -1 into a huge number. The
// largest case, 24 phases of 16 bytes, takes 384 bytes and so fits the data area.
bool IsCountValid(int32_t count, size_t available) {
  return count >= 0 && count <= kReportStructMaxValues && static_cast<size_t>(count) <= available;
}

// Message codes whose data is shown as text rather than hex.
bool IsTextMessageCode(uint16_t code) {
  switch (code) {
    case 0x7001:
    case 0x7022:
    case 0x7030:
    case 0x7F23:
    case 0x7F40:
    case 0x7100:
      return true;
    default:
      return code >= 0x7FF0;
  }
}

std::string ValueHead(const TQV_ReportStruct& r) {
  return fmt::format("{} ms={} header=0x{:04X} len={}", ReportKindToText(r.Kind),
                     Int64ToStrGrouped(r.Time, '.'), r.Header, r.Length);
}

std::string BuildText(const TQV_ReportStruct& r) {
  const int count = ReportStructValueCount(r);
  std::string s;
  switch (r.Kind) {
    case rk_Error:
      return "Error " + ResultToText(r.Result) + ": " + ReportStructErrorText(r);
    case rk_Message:
      s = ValueHead(r);
      // The length alone picks the form: the bytes 12 34 show as 0x1234 even when the code is one
      // of those shown as text.
      if (r.Length == 2) {
        s += fmt::format(" 0x{:04X}", ReportStructData16(r));
      } else if (r.Length == 4) {
        s += fmt::format(" 0x{:08X}", ReportStructData32(r));
      } else {
        s += " ";
        s += IsTextMessageCode(r.Header) ? ReportStructData(r) : BytesToHex(ReportStructData(r));
      }
      return s;
    case rk_Phase:
      s = ValueHead(r) + " Phases: ";
      for (int i = 0; i < count; ++i) s += " " + PhaseToText(ReportStructPhase(r, i));
      return s;
    case rk_Double:
      s = ValueHead(r) + " Doubles:";
      for (int i = 0; i < count; ++i) s += " " + FloatToStrGeneral(ReportStructDouble(r, i));
      return s;
    case rk_Int32:
      s = ValueHead(r) + " Int32:  ";
      for (int i = 0; i < count; ++i) s += fmt::format(" {:08X}", ReportStructInt32(r, i));
      return s;
    default:
      return {};
  }
}

}  // namespace

void ReportStructClear(TQV_ReportStruct& report) {
  report = TQV_ReportStruct();
}

uint8_t ReportStructKind(const TQV_ReportStruct& report) {
  return report.Kind;
}

std::string ReportKindToText(uint8_t kind) {
  static constexpr const char* kTexts[] = {"None", "Error", "Message", "Phase", "Double", "Int32"};
  // The table follows the numbers of the enum; a kind above rk_Int32 must not be used as an index.
  return kind <= rk_Int32 ? kTexts[kind] : "";
}

void ReportStructSetError(TQV_ReportStruct& report, QV_Result result, std::string_view text) {
  // The replacement is declared outside the if because text points into it until the copy at the
  // end. A text of 497 bytes or more also changes the caller's result to QV_Err_BadFormat.
  std::string replacement;
  if (text.size() > static_cast<size_t>(kReportStructDataSize)) {
    replacement = "Error text too long (" + std::to_string(text.size()) + ")";
    text = replacement;
    result = QV_Err_BadFormat;
  }
  BeginSet(report, rk_Error, report.Header, static_cast<int32_t>(text.size()));
  report.Result = result;
  std::copy_n(text.data(), text.size(), report.Data.begin());
}

void ReportStructSetMessage(TQV_ReportStruct& report, uint16_t code, int32_t length,
                            std::string_view data) {
  // The upper limit is tested first so that an overlong message gets its own wording. A negative
  // length, or one beyond the data given, is reported as an invalid length.
  if (length > kReportStructDataSize) {
    ReportStructSetError(report, QV_Err_BadFormat,
                         "Message too long (" + std::to_string(length) + ")");
    return;
  }
  if (length < 0 || static_cast<size_t>(length) > data.size()) {
    SetInvalidLength(report, length);
    return;
  }
  BeginSet(report, rk_Message, code, length);
  std::copy_n(data.data(), length, report.Data.begin());
}

void ReportStructSetMessage7016(TQV_ReportStruct& report, uint32_t value) {
  // The value 1 is stored as 00 00 00 01, the order in which ReportStructData32 reads it.
  ReportStructSetMessage(report, 0x7016, 4, LongWordToBytesBE(value));
}

void ReportStructSetDoubleData(TQV_ReportStruct& report, uint16_t code, int32_t length,
                               std::string_view data) {
  // A length of 24 passes as three doubles, while 20 is refused because it would cut one. The
  // limit of 24 values is not applied here, so up to 62 doubles fit.
  if (length < 0 || length > kReportStructDataSize || length % 8 != 0 ||
      static_cast<size_t>(length) > data.size()) {
    SetInvalidLength(report, length);
    return;
  }
  BeginSet(report, rk_Double, code, length);
  std::copy_n(data.data(), length, report.Data.begin());
}

void ReportStructSetDoubles(TQV_ReportStruct& report, uint16_t code, int32_t count,
                            std::span<const double> values) {
  if (!IsCountValid(count, values.size())) {
    // The count is widened before the multiplication because a refused count can be so large that
    // count * 8 overflows 32 bits.
    SetInvalidLength(report, int64_t{count} * 8);
    return;
  }
  BeginSet(report, rk_Double, code, count * 8);
  for (int i = 0; i < count; ++i) {
    StoreLE(&report.Data[8 * i], std::bit_cast<uint64_t>(values[i]), 8);
  }
}

void ReportStructSetInt32Values(TQV_ReportStruct& report, uint16_t code, int32_t count,
                                std::span<const uint64_t> slots) {
  if (!IsCountValid(count, slots.size())) {
    SetInvalidLength(report, int64_t{count} * 8);
    return;
  }
  BeginSet(report, rk_Int32, code, count * 8);
  // Slot 0x0000000200000001 is stored as 01 00 00 00 02 00 00 00, so ReportStructInt32 gives 1 at
  // index 0 and 2 at index 1.
  for (int i = 0; i < count; ++i) StoreLE(&report.Data[8 * i], slots[i], 8);
}

void ReportStructSetPhases(TQV_ReportStruct& report, uint16_t code, int32_t count,
                           std::span<const TPhaseValue> phases) {
  if (!IsCountValid(count, phases.size())) {
    SetInvalidLength(report, int64_t{count} * kPhaseValueSize);
    return;
  }
  BeginSet(report, rk_Phase, code, count * kPhaseValueSize);
  for (int i = 0; i < count; ++i) {
    uint8_t* p = &report.Data[kPhaseValueSize * i];
    StoreLE(p, static_cast<uint64_t>(phases[i].Whole), 8);
    StoreLE(p + 8, std::bit_cast<uint64_t>(phases[i].Fraction), 8);
  }
}

void ReportStructSetTime(TQV_ReportStruct& report, int64_t ms) {
  report.Time = ms;
  // The time is part of the text, so a cached text would go on showing the old one.
  report.DumpText.clear();
}

std::string ReportStructData(const TQV_ReportStruct& report) {
  if (report.Length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(report.Data.data()), report.Length);
}

std::string ReportStructErrorText(const TQV_ReportStruct& report) {
  return report.Kind == rk_Error ? ReportStructData(report) : std::string();
}

uint16_t ReportStructData16(const TQV_ReportStruct& report) {
  // The value for too little data can also be real data, FF FF; a caller that must tell them apart
  // has to look at Length.
  if (report.Length < 2) return 0xFFFF;
  return static_cast<uint16_t>(report.Data[0] << 8 | report.Data[1]);
}

uint32_t ReportStructData32(const TQV_ReportStruct& report) {
  if (report.Length < 4) return 0xFFFFFFFF;
  return uint32_t{report.Data[0]} << 24 | uint32_t{report.Data[1]} << 16 |
         uint32_t{report.Data[2]} << 8 | report.Data[3];
}

int ReportStructValueCount(const TQV_ReportStruct& report) {
  int unit = 0;
  switch (report.Kind) {
    case rk_Phase:
      unit = kPhaseValueSize;
      break;
    case rk_Double:
      unit = 8;
      break;
    case rk_Int32:
      // Each slot holds two values: three slots give a length of 24 and a count of 6.
      unit = 4;
      break;
    default:
      return 0;
  }
  if (report.Length <= 0 || report.Length % unit != 0) return 0;
  return report.Length / unit;
}

TPhaseValue ReportStructPhase(const TQV_ReportStruct& report, int index) {
  // The index is held against the data area, here 0 to 30, not against the number of values set.
  // The caller has to stay below ReportStructValueCount to get values of this report.
  if (index < 0 || index >= kReportStructDataSize / kPhaseValueSize) return {};
  const uint8_t* p = &report.Data[kPhaseValueSize * index];
  return {static_cast<int64_t>(LoadLE(p, 8)), std::bit_cast<double>(LoadLE(p + 8, 8))};
}

double ReportStructDouble(const TQV_ReportStruct& report, int index) {
  if (index < 0 || index >= kReportStructDataSize / 8) return 0.0;
  return std::bit_cast<double>(LoadLE(&report.Data[8 * index], 8));
}

uint32_t ReportStructInt32(const TQV_ReportStruct& report, int index) {
  if (index < 0 || index >= kReportStructDataSize / 4) return 0;
  return static_cast<uint32_t>(LoadLE(&report.Data[4 * index], 4));
}

const std::string& ReportStructToText(TQV_ReportStruct& report) {
  // The reference is to the record's own string, so its content lasts until the record changes. A
  // record of kind rk_None yields an empty text, which is simply built again.
  if (report.DumpText.empty()) report.DumpText = BuildText(report);
  return report.DumpText;
}

}  // namespace qv
