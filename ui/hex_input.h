// The dialogs' hex number edits: 1 to 8 hex digits of either case, read as the unsigned 32-bit
// pattern and shown as 8 upper-case digits.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

class QLineEdit;

namespace qv {

std::optional<uint32_t> ReadHex32(const QString& text);
QString Hex8(uint32_t value);
bool IsHexDigitChar(QChar c);
// Lets typing and pasting give at most 8 hex digits (text set by code is not checked).
void SetHexValidator(QLineEdit* edit);

}  // namespace qv
