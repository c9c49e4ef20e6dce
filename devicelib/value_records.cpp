/*
 * Formats and decodes small value records: phases split into a whole and a fraction, the 24-entry
 * FHR table, blocks of scaled integers and demo records. The FHR functions build on each other,
 * the table-wide ones looping over the ones for a single item. Factor and FlagCount are derived
 * values, so UpdateFHRSettings must run after Value1, Value2 or Flag change. The decoders check
 * lengths before they read, and short input yields zeros or shorter text rather than an error.
 */
#include "devicelib/value_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "devicelib/byte_order.h"
#include "devicelib/text_utils.h"

namespace qv {
namespace {

// Demo records: 4 ignored bytes, a big-endian code word, a count byte, then the payload.
constexpr size_t kDemoCodePos = 4;
constexpr size_t kDemoCountPos = 6;
constexpr size_t kDemoPayloadPos = 7;

}  // namespace

// A double holds whole numbers exactly only up to 2^53, so a large Whole loses digits here;
// PhaseToText avoids the sum where it can.
double PhaseToFloat(const TPhaseValue& phase) {
  return static_cast<double>(phase.Whole) + phase.Fraction;
}

std::string PhaseToText(const TPhaseValue& phase) {
  const double f = phase.Fraction;
  if (!std::isfinite(f) || f >= 1.0 || f <= -1.0) return FloatToStrGeneral(PhaseToFloat(phase));
  if (f == 0.0) return std::to_string(phase.Whole);

  const TFormatSettings& fs = DefaultFormatSettings();
  const std::string text = FloatToStrGeneral(f, fs);
  // A Whole of 0 counts as positive, so 0 with -0.25 goes through the sum; joining the digits
  // would lose the minus sign.
  const bool opposite_signs = (f < 0.0) != (phase.Whole < 0);
  // The whole part's digits are kept exactly by writing them and the fraction's digits after
  // the separator. That only works when the fraction's text is "0.ddd" or "-0.ddd" and its
  // sign is the whole part's; otherwise the sum is written out.
  const size_t skip = f < 0.0 ? 2 : 1;  // "-0" or "0"
  const bool has_leading_zero = text.size() > skip + 1 && text[skip - 1] == '0' &&
                                text[skip] == fs.DecimalSeparator &&
                                text.find('E') == std::string::npos;
  if (opposite_signs || !has_leading_zero) return FloatToStrNoExponent(PhaseToFloat(phase), fs);
  return std::to_string(phase.Whole) + text.substr(skip);
}

void InitFHRItem(TFHRItem& item) {
  item.Value1 = 0.0;
  item.Value2 = 0.0;
  item.Factor = 1.0L;
  item.Flag = false;
}

std::string FHRFloatToText(double value, const TFormatSettings& fs) {
  if (value == 0.0) return "0";
  // The digits of the value itself (10000100.123 is 10000100.122999999672), not of its
  // shortest text padded with zeros.
  return FloatToStrFixedExact(value, 12, 22, fs);
}

std::string FHRItemToText(const TFHRItem& item, const TFormatSettings& fs) {
  return FHRFloatToText(item.Value1, fs) + ";" + FHRFloatToText(item.Value2, fs) + ";" +
         (item.Flag ? "1" : "0");
}

// The factor is 10000000 divided by the difference: 10000100 and 10000000 give 100000. A zero or
// equal pair gets the neutral 1, which also keeps the division away from zero. The subtraction is
// done in long double.
void UpdateFHRFactor(TFHRItem& item) {
  if (item.Value1 != 0.0 && item.Value2 != 0.0 && item.Value1 != item.Value2) {
    item.Factor = 10000000.0L / (static_cast<long double>(item.Value1) - item.Value2);
  } else {
    item.Factor = 1.0L;
  }
}

// FlagCount and FormatSettings are left as they are; the count follows at the next
// UpdateFHRSettings.
void InitFHRSettings(TFHRSettings& settings) {
  settings.Trailing = false;
  for (TFHRItem& item : settings.Items) InitFHRItem(item);
}

std::string FHRSettingsToText(const TFHRSettings& settings) {
  std::string out;
  for (size_t i = 0; i < settings.Items.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += FHRItemToText(settings.Items[i], settings.FormatSettings);
  }
  return out;
}

void UpdateFHRSettings(TFHRSettings& settings) {
  // Counting restarts from zero, so repeated calls do not add up.
  settings.FlagCount = 0;
  for (TFHRItem& item : settings.Items) {
    UpdateFHRFactor(item);
    if (item.Flag) ++settings.FlagCount;
  }
}

// Reads big-endian signed 32-bit words: 00 00 03 E8 with divisor 100 gives 10.0. Entries without a
// complete word stay 0, and words beyond the 24th are ignored.
void DecodeScaledValues(std::array<double, 24>& out, std::string_view bytes, int32_t divisor) {
  out.fill(0.0);
  if (bytes.empty()) return;
  const bool all_zero = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
  const bool all_ff = std::all_of(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<uint8_t>(c) == 0xFF; });
  if (all_zero || all_ff) return;
  const double scale = divisor == 0 ? 1.0 : static_cast<double>(divisor);
  const size_t groups = std::min(bytes.size() / 4, out.size());
  for (size_t i = 0; i < groups; ++i) {
    const auto v = static_cast<int32_t>(ReadBE32(bytes, 4 * i));
    // A word of FF FF FF FF is taken as no value, so a real -1 also comes out as 0.
    out[i] = v == -1 ? 0.0 : static_cast<double>(v) / scale;
  }
}

std::string DemoValuesToText(std::string_view record) {
  if (record.size() < kDemoCodePos + 2) return {};
  std::string out = IntToHexText(ReadBE16(record, kDemoCodePos), 4);
  const size_t count = record.size() > kDemoCountPos ? ByteAt(record, kDemoCountPos) : 0;
  // Only the values the record really holds.
  for (size_t i = 0; i < count; ++i) {
    const size_t pos = kDemoPayloadPos + 8 * i;
    // The count byte may promise more than was received: with count 3 and 23 bytes, the values at
    // 7 and 15 are read and the one at 23 is dropped.
    if (pos + 8 > record.size()) break;
    double value;
    // The payload starts at an odd offset, hence the copy instead of a cast. The doubles are taken
    // in the host's byte order, unlike the big-endian code word.
    std::memcpy(&value, record.data() + pos, sizeof value);
    out += "; " + FloatToStrGeneral(value);
  }
  return out;
}

// The code selects how the payload after byte 6 is shown. Code 0x7015 with payload 00 00 01 00
// appends "; 256"; if the payload is too short for its number, the code stands alone.
std::string DemoMessageToText(std::string_view record) {
  if (record.size() < kDemoCodePos + 2) return {};
  const uint16_t code = ReadBE16(record, kDemoCodePos);
  const std::string_view p =
      record.size() > kDemoPayloadPos ? record.substr(kDemoPayloadPos) : std::string_view();
  std::string out = IntToHexText(code, 4);
  switch (code) {
    case 0x7001:
      // The text follows the code without a separator here, unlike in the other cases.
      out += p;
      break;
    case 0x7015:
    case 0x7016:
      if (p.size() >= 4) out += "; " + std::to_string(ReadBE32(p, 0));
      break;
    case 0x7020:
      if (p.size() >= 2) out += "; " + IntToHexText(ReadBE16(p, 0), 4);
      break;
    case 0x7100:
    case 0x7F51:
      out += "; ";
      out += p;
      break;
    default:
      out += "; " + BytesToHex(p);
      break;
  }
  return out;
}

}  // namespace qv
