/*
 * Reads, formats and limits 32-bit hex numbers for edit fields, where ReadHex32 accepts one to
 * eight digits of either case.
 */
#include "ui/hex_input.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "devicelib/text_utils.h"

namespace qv {

bool IsHexDigitChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

std::optional<uint32_t> ReadHex32(const QString& text) {
  // from_chars of an unsigned type takes hex digits only: no sign, blank or prefix.
  if (text.isEmpty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  if (!ParseWhole(std::string_view(text.toStdString()), value, 16)) return std::nullopt;
  return value;
}

QString Hex8(uint32_t value) {
  return QString::fromStdString(IntToHexText(value, 8));
}

// The pattern allows an empty text so that the field can be cleared, though ReadHex32 refuses one.
// The edit is the validator's parent and deletes it.
void SetHexValidator(QLineEdit* edit) {
  static const QRegularExpression kHex(QStringLiteral("[0-9A-Fa-f]{0,8}"));
  edit->setValidator(new QRegularExpressionValidator(kHex, edit));
}

}  // namespace qv
