// Draws the main window's progress grid: the header row centred, the captions and numbers 3
// pixels from the left, a running step's state green and bold, a failed one red, and in each
// side's name column a bar of 2 pixels per percent kept within its cell.
#pragma once

#include <QStyledItemDelegate>
#include <functional>

#include "uploader/common_types.h"

namespace qv {

class TProgressGridDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The record a cell (column, row) shows.
  using TRecordOf = std::function<TUp_Progress(int column, int row)>;

  explicit TProgressGridDelegate(TRecordOf record_of, QObject* parent = nullptr);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  void GridProgressDrawCell(QPainter* painter, int column, int row, const QRect& rect,
                            const QString& text, const QStyleOptionViewItem& option) const;

  TRecordOf FRecordOf;
};

}  // namespace qv
