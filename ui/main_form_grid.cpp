// The progress grid of the main window: the step captions, each side's records and the cells'
// drawing (state colours, the bars).
#include <QComboBox>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <algorithm>

#include "ui/i_uploader.h"
#include "ui/main_form.h"
#include "ui/progress_grid_delegate.h"

namespace qv {
namespace {

constexpr int kUsbFirstColumn = 1;
constexpr int kLanFirstColumn = 4;
constexpr int kUsbNameColumn = 2;
constexpr int kLanNameColumn = 5;

QColor Rgb(uint32_t rgb) {
  return QColor::fromRgb(rgb);
}

}  // namespace

TProgressGridDelegate::TProgressGridDelegate(TRecordOf record_of, QObject* parent)
    : QStyledItemDelegate(parent), FRecordOf(std::move(record_of)) {}

void TProgressGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  GridProgressDrawCell(painter, index.column(), index.row(), option.rect,
                       index.data(Qt::DisplayRole).toString(), option);
}

void TProgressGridDelegate::GridProgressDrawCell(QPainter* painter, int column, int row,
                                                 const QRect& rect, const QString& text,
                                                 const QStyleOptionViewItem& option) const {
  // Drawing stays inside the cell.
  painter->save();
  painter->setClipRect(rect);
  // The grid's own font and colours; the header row and column on the button colour.
  const QWidget* grid = option.widget;
  QFont font = grid != nullptr ? grid->font() : option.font;
  const QPalette palette = grid != nullptr ? grid->palette() : option.palette;
  const bool fixed = column == 0 || row == 0;
  QColor brush = palette.color(fixed ? QPalette::Button : QPalette::Base);
  QColor pen = palette.color(QPalette::Text);
  // A cell cleared to "-" shows no record: neither a bar nor a state's colour.
  const TUp_Progress record = text == "-" ? TUp_Progress{} : FRecordOf(column, row);
  // A state cell: a running step in bold green, a failed one red.
  if (row > 0 && (column == kUsbFirstColumn || column == kLanFirstColumn)) {
    if (record.State == ups_Running) {
      pen = Rgb(kColorGreen);
      font.setBold(true);
    } else if (record.State == ups_Failed) {
      pen = Qt::red;
    }
  }
  // The background first.
  painter->fillRect(rect, brush);
  painter->setFont(font);
  painter->setPen(pen);
  // The header centred, a name cell as its bar, any other cell as left-aligned text.
  if (row == 0) {
    painter->drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
  } else if (column == kUsbNameColumn || column == kLanNameColumn) {
    // The bar: 2 pixels left of the cell to 2 * percent right of its left edge, cut to the cell.
    const int64_t percent = std::clamp<int64_t>(GridPercent(record), 0, 100);
    if (percent > 0) {
      const QRect bar(QPoint(rect.left() - 2, rect.top() + 2),
                      QPoint(rect.left() + 2 * static_cast<int>(percent) - 1, rect.bottom() - 4));
      painter->fillRect(bar.intersected(rect), Rgb(kColorGreen));
    }
  } else {
    painter->drawText(rect.adjusted(3, 0, 0, 0),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
  }
  painter->restore();
}

void TMainForm::SetProgressStepNames() {
  for (int row = 1; row < kProgressGridRows; ++row) {
    GridProgress->item(row, 0)->setText(QString::fromStdString(RowCaption(FFunction, row)));
  }
}

TUp_Progress TMainForm::GridRecord(int column, int row) const {
  const TUp_ProcessorType side = column <= 3 ? upp_USB : upp_LAN;
  const std::optional<TUp_ProgressStep> step = StepOfRow(FFunction, row);
  if (!step) return {};
  return FRun.Progress()[ProgressSlot(side, *step)];
}

void TMainForm::ClearProgress(TUp_ProcessorType side) {
  // The engine's records as they are now.
  if (FUpdater) {
    FRun.SetProgress(FUpdater->GetProgressSnapshot());
    UpdateProgressGrid(FRun.Progress());
  }
  // This side's cells emptied.
  const int first = side == upp_USB ? kUsbFirstColumn : kLanFirstColumn;
  for (int row = 1; row < GridProgress->rowCount(); ++row) {
    for (int c = first; c < first + 3; ++c) GridProgress->item(row, c)->setText("-");
  }
  // The name headers: this side's device, the other side's cleared when it has none.
  const bool other_missing = FUpdater && !FUpdater->HasDevice(PartnerProcessor(side));
  if (side == upp_USB) {
    GridProgress->item(0, kUsbNameColumn)->setText(ComboUsb->currentText());
    if (other_missing) GridProgress->item(0, kLanNameColumn)->setText("");
  } else {
    GridProgress->item(0, kLanNameColumn)->setText(ComboNet->currentText());
    if (other_missing) GridProgress->item(0, kUsbNameColumn)->setText("");
  }
}

void TMainForm::UpdateProgressGrid(const std::array<TUp_Progress, kProgressSideSlots>& progress) {
  for (TUp_ProcessorType side : {upp_USB, upp_LAN}) {
    const int first = side == upp_USB ? kUsbFirstColumn : kLanFirstColumn;
    int row = 1;
    for (TUp_ProgressStep step : FunctionSteps(FFunction)) {
      const TUp_Progress& record = progress[ProgressSlot(side, step)];
      const bool none = record.State == ups_None;
      GridProgress->item(row, first)
          ->setText(none ? "-" : QString::fromStdString(ProgressStateText(record.State)));
      GridProgress->item(row, first + 1)->setText(none ? "-" : QString::number(record.Position));
      GridProgress->item(row, first + 2)
          ->setText(none ? "-" : QString::number(GridPercent(record)));
      ++row;
    }
  }
  GridProgress->viewport()->update();
}

void TMainForm::ShowPartnerCaption(bool sender_assigned) {
  QTableWidgetItem* header =
      GridProgress->item(0, sender_assigned ? kUsbNameColumn : kLanNameColumn);
  if (header->text().isEmpty()) header->setText("Partner");
}

}  // namespace qv
