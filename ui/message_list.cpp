/*
 * Shows messages as list lines whose kind, a small number kept under KindRole, decides colour and
 * font. InsertLine passes the text through ShownLine and stores the kind with the item; when the
 * line is painted, the delegate reads the kind back and styles the line again. Both use the static
 * FontForKind and ColorForKind, so stored items and drawing agree.
 */
#include "ui/message_list.h"

#include <QFontMetrics>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/shown_text.h"

namespace qv {
namespace {

// Draws a line as the message lists do: its kind's colour and font on white, or on the
// highlight when selected (the default delegate would switch a selected line to the highlight
// text colour).
class TMessageDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base call has to come first: it fills the option from the item and would otherwise
    // overwrite the font and text colour set by ListBoxDrawItem.
    QStyledItemDelegate::initStyleOption(option, index);
    ListBoxDrawItem(option, index);
  }

 private:
  static void ListBoxDrawItem(QStyleOptionViewItem* option, const QModelIndex& index) {
    const auto kind = static_cast<uint8_t>(index.data(TMessageListWidget::KindRole).toUInt());
    const QColor color = TMessageListWidget::ColorForKind(kind);
    option->font = TMessageListWidget::FontForKind(option->widget->font(), kind);
    option->palette.setColor(QPalette::Text, color);
    option->palette.setColor(QPalette::HighlightedText, color);
    if (!(option->state & QStyle::State_Selected)) option->backgroundBrush = QBrush(Qt::white);
  }
};

}  // namespace

TMessageListWidget::TMessageListWidget(QWidget* parent) : QListWidget(parent) {
  setObjectName("ListBox");
  // A view does not take ownership of its delegate; the parent argument makes the list delete it.
  setItemDelegate(new TMessageDelegate(this));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  QPalette p = palette();
  p.setColor(QPalette::Base, Qt::white);
  setPalette(p);
}

QFont TMessageListWidget::FontForKind(const QFont& base, uint8_t kind) {
  QFont font = base;
  if (kind == 2) {
    font.setFamily("Courier");
    font.setStyleHint(QFont::TypeWriter);
  }
  // The flag is set either way, so a bold base font turns normal for kinds 0, 2 and 5.
  font.setBold(kind == 1 || kind == 3 || kind == 4 || kind == 6);
  return font;
}

QColor TMessageListWidget::ColorForKind(uint8_t kind) {
  if (kind >= 3 && kind <= 5) return Qt::red;
  if (kind == 6) return Qt::blue;
  return Qt::black;
}

void TMessageListWidget::AddLine(const QString& text, uint8_t kind) {
  InsertLine(count(), text, kind);
  scrollToItem(item(count() - 1));
}

void TMessageListWidget::InsertLine(int row, const QString& text, uint8_t kind) {
  auto* line = new QListWidgetItem(ShownLine(text));
  line->setData(KindRole, kind);
  // The base initStyleOption takes the font metrics from this item font, while the delegate
  // replaces only option->font, so both have to come from FontForKind.
  line->setFont(FontForKind(font(), kind));
  line->setForeground(ColorForKind(kind));
  insertItem(std::min(row, count()), line);  // the list owns it from now on
}

void TMessageListWidget::SetLineText(int row, const QString& text) {
  if (QListWidgetItem* line = item(row)) line->setText(ShownLine(text));
}

int TMessageListWidget::HeightForLines(int lines) const {
  // A line's height as the delegate lays it out, for the plain, the bold and the Courier font.
  int line = 0;
  // These three kinds stand for the others too, since FontForKind yields just plain, bold and
  // Courier.
  for (const uint8_t kind : {0, 1, 2}) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.font = FontForKind(font(), kind);
    option.fontMetrics = QFontMetrics(option.font);
    // Without HasDisplay the style would leave the text out of its measurement.
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("Ag");
    line = std::max(
        line, style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).height());
  }
  // For 5 lines of 18 pixels, no spacing, a frame of 1 and a scroll bar of 15 this gives 90 + 2 +
  // 15 = 107.
  return lines * (line + spacing()) + 2 * frameWidth() +
         style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

uint8_t TMessageListWidget::Kind(int row) const {
  const QListWidgetItem* line = item(row);
  return line ? static_cast<uint8_t>(line->data(KindRole).toUInt()) : 0;
}

QStringList TMessageListWidget::Texts() const {
  QStringList texts;
  for (int i = 0; i < count(); ++i) texts << item(i)->text();
  return texts;
}

}  // namespace qv
