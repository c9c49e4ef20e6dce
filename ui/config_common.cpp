#include "ui/config_common.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QValidator>
#include <algorithm>
#include <limits>

#include "devicelib/text_utils.h"

namespace qv {
namespace {

constexpr char kShownIndexProperty[] = "qvShownIndex";

// What the user types or pastes into a nick-name edit (what code sets is shown as it is). An
// edit is taken when the text then fits the rule. A text that breaks it already (a board's nick
// such as "Lab 3") takes an edit that adds only nick-name characters and stays within the
// length; anything else is refused there too. Qt itself refuses nothing after a text that
// breaks the rule, so the text before the edit is given back.
class TNickNameValidator : public QValidator {
 public:
  explicit TNickNameValidator(QLineEdit* edit)
      : QValidator(edit), FEdit(edit), FBefore(edit->text()) {
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { FBefore = text; });
  }

  State validate(QString& input, int& pos) const override {
    const State fitting = FitsNickName(input) ? Acceptable : Intermediate;
    // A text set by code has no edit history: it is what a board holds.
    if (!FEdit->isModified() || fitting == Acceptable || NickNameEditTaken(FBefore, input)) {
      return fitting;
    }
    if (FitsNickName(FBefore)) return Invalid;  // Qt restores the text before the edit
    pos = static_cast<int>(std::min(FBefore.size(), static_cast<qsizetype>(pos)));
    input = FBefore;
    return Intermediate;
  }

 private:
  QLineEdit* FEdit;
  QString FBefore;
};

}  // namespace

bool NeedsDefaultNickName(std::string_view nick_name) {
  return nick_name.empty() || nick_name.starts_with("a0123456789");
}

bool IsNickNameCharacter(QChar c) {
  const char16_t u = c.unicode();
  return u == '-' || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

bool FitsNickName(const QString& text) {
  if (text.size() > kNickNameLength || text.startsWith('-')) return false;
  return std::all_of(text.begin(), text.end(), IsNickNameCharacter);
}

bool NickNameEditTaken(const QString& before, const QString& after) {
  if (FitsNickName(after)) return true;
  if (FitsNickName(before)) return false;
  // The part the edit put in: what lies between the text both share at the start and the end.
  qsizetype head = 0;
  const qsizetype shorter = std::min(before.size(), after.size());
  while (head < shorter && before[head] == after[head]) ++head;
  qsizetype tail = 0;
  while (tail < shorter - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  const QStringView added = QStringView(after).mid(head, after.size() - head - tail);
  if (!std::all_of(added.begin(), added.end(), IsNickNameCharacter)) return false;
  if (!added.isEmpty() && after.size() > kNickNameLength) return false;
  // A '-' put first would read as an option.
  return !after.startsWith('-') || before.startsWith('-');
}

std::optional<int32_t> ReadDecimal32(const QString& text) {
  const std::string s = text.toStdString();
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  if (!ParseWhole(digits, value, 10)) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

QString HexText(uint32_t value, int digits) {
  return QString::fromStdString(IntToHexText(value, digits));
}

int32_t PPIIntervalMs(int index) {
  static constexpr int32_t kIntervals[] = {1,   2,   5,    10,   20,   50,    100,
                                           200, 500, 1000, 2000, 5000, 10000, 20000};
  if (index < 0 || index >= static_cast<int>(std::size(kIntervals))) return 20000;
  return kIntervals[index];
}

void SetNickNameValidator(QLineEdit* edit) {
  edit->setValidator(new TNickNameValidator(edit));
}

void SetLengthValidator(QLineEdit* edit, int length) {
  const QRegularExpression any(QStringLiteral(".{0,%1}").arg(length));
  edit->setValidator(new QRegularExpressionValidator(any, edit));
}

QPalette::ColorRole TextColorRole(const QWidget* widget) {
  if (qobject_cast<const QLineEdit*>(widget)) return QPalette::Text;
  if (qobject_cast<const QComboBox*>(widget)) return QPalette::ButtonText;
  return QPalette::WindowText;
}

void SetTextMarked(QWidget* widget, bool changed) {
  const QPalette::ColorRole role = TextColorRole(widget);
  const QPalette normal = QApplication::palette(widget);
  QPalette palette = widget->palette();
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, role, changed ? kChangedColor : normal.color(group, role));
  }
  widget->setPalette(palette);
}

void SetListIndex(QComboBox* list, int index) {
  list->setCurrentIndex(index);
  list->setProperty(kShownIndexProperty, list->currentIndex());
}

bool TakeListIndexChange(QComboBox* list) {
  const QVariant shown = list->property(kShownIndexProperty);
  const int current = list->currentIndex();
  list->setProperty(kShownIndexProperty, current);
  return !shown.isValid() || shown.toInt() != current;
}

}  // namespace qv
