// The message list of the main window and of the FPGA message window: one line per message, the
// message kind kept with the line and deciding how it looks. Kinds 3-5 are red, 6 blue; 1, 3, 4
// and 6 bold; 2 in "Courier". A selected line keeps its kind's colour on the highlight.
#pragma once

#include <QColor>
#include <QFont>
#include <QListWidget>
#include <cstdint>

namespace qv {

class TMessageListWidget : public QListWidget {
  Q_OBJECT

 public:
  // The item role that holds a line's kind.
  static constexpr int KindRole = Qt::UserRole;

  explicit TMessageListWidget(QWidget* parent = nullptr);

  // Every line shows its text as one line (ShownLine): line breaks and other control
  // characters in it show as blanks or "\xHH".

  // Appends a line and scrolls to it.
  void AddLine(const QString& text, uint8_t kind);
  // Inserts a line before row (at the end for row >= count), without scrolling.
  void InsertLine(int row, const QString& text, uint8_t kind);
  // Replaces line row's text; the line keeps its kind.
  void SetLineText(int row, const QString& text);
  uint8_t Kind(int row) const;
  QStringList Texts() const;

  // The list's height that shows this many lines of the tallest kind whole, with its frame and
  // a horizontal scroll bar (a long line brings one).
  int HeightForLines(int lines) const;

  // How a line of a kind looks, starting from the list's font.
  static QFont FontForKind(const QFont& base, uint8_t kind);
  static QColor ColorForKind(uint8_t kind);
};

}  // namespace qv
