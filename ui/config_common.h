// What the configuration dialogs share beyond their base class: the number forms their edits
// hold, the nick-name rule, the red marking of changed values and the lists' remembered index.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <cstdint>
#include <optional>
#include <string_view>

class QComboBox;
class QLineEdit;
class QWidget;

namespace qv {

// The colour of a value that differs from the shown configuration.
inline const QColor kChangedColor{0xFF, 0x00, 0x00};

// The nick name a board gets when it has none of its own (empty, or the factory pattern).
inline constexpr char kDefaultNickName[] = "QV-ZRV2";
bool NeedsDefaultNickName(std::string_view nick_name);
// The one rule for a nick name the window gives a board, typed, pasted or imported: at most 40
// ASCII letters, digits and '-' (the board holds 40 bytes), not beginning with '-'. The LAN
// board registers it as its DHCP host name, and a leading '-' reads as an option to the
// programs that get it.
bool FitsNickName(const QString& text);
bool IsNickNameCharacter(QChar c);
constexpr int kNickNameLength = 40;
// Whether a nick-name edit takes what the user typed or pasted, the text before it and after
// it: when the text then fits the rule; after a text that breaks it already (a board's own), when
// the edit adds only nick-name characters, within the length, and no '-' in front.
bool NickNameEditTaken(const QString& before, const QString& after);

// An optional '-' and decimal digits within the signed 32-bit range.
std::optional<int32_t> ReadDecimal32(const QString& text);
// value as digits upper-case hexadecimal digits, zero-padded.
QString HexText(uint32_t value, int digits);

// The milliseconds of a PPI interval index (index 0, no PPI, allows only offset 0).
int32_t PPIIntervalMs(int index);

// Typing and pasting give only what NickNameEditTaken takes, whatever the edit held (text set
// by code is shown as it is, and maxLength is not used because it cuts such text).
void SetNickNameValidator(QLineEdit* edit);
// Typing and pasting give at most length characters.
void SetLengthValidator(QLineEdit* edit, int length);

// The palette role a widget paints its text with: Text for line edits, ButtonText for lists,
// WindowText for boxes, radio buttons and labels.
QPalette::ColorRole TextColorRole(const QWidget* widget);
// Red text, or the widget's normal text colours back.
void SetTextMarked(QWidget* widget, bool changed);

// Lists run their handler only when the user picked another item: the index they showed last is
// kept with them. Code sets the index through SetListIndex.
void SetListIndex(QComboBox* list, int index);
// True when the current index differs from the one kept; keeps the current one.
bool TakeListIndexChange(QComboBox* list);

}  // namespace qv
