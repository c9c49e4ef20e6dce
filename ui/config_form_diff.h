// The list of the fields in which a board's configuration differs from its partner board's
// ("ZRV2 Configuration Differences"), one row per field, with the write-mask bits of the
// differing fields for the main window.
#pragma once

#include <QWidget>
#include <cstdint>

#include "uploader/flash_variables.h"

class QTableWidget;

namespace qv {

class TConfigFormDiff : public QWidget {
  Q_OBJECT

 public:
  explicit TConfigFormDiff(QWidget* parent = nullptr);

  void ClearDiff();
  // One row per differing field, in a fixed order; the password shows masked on both sides.
  void ListDifferences(const TQV_FlashVariables& own, const TQV_FlashVariables& partner);

  // The write-mask bits of the differing fields, and their number.
  uint32_t DiffMask() const { return FDiffMask; }
  int DiffCount() const { return FDiffCount; }

  static constexpr int kRowHeight = 17;
  static constexpr int kHeaderHeight = 28;  // the header row and the frame
  static constexpr int kRowsShown = 5;      // rows the window shows at its designed height

 private:
  void AddRow(const char* name, const QString& own, const QString& partner, uint32_t bit);

  QTableWidget* ListView1;
  uint32_t FDiffMask = 0;
  int FDiffCount = 0;
};

}  // namespace qv
