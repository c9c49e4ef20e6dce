/*
 * Shows the differences between two TQV_FlashVariables records as a read-only table with a name
 * column and one column for each side. ListDifferences clears the old result, compares field by
 * field and calls AddRow for each mismatch. AddRow adds the row, the field's write-mask bit and
 * the count together, so the table, DiffMask and DiffCount stay in step. The caller reads the mask
 * after ListDifferences has returned.
 */
#include "ui/config_form_diff.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "ui/config_common.h"

namespace qv {
namespace {

// A fixed text for both columns, so the row gives away neither the value nor its length.
constexpr char kMaskedPassword[] = "********";

}  // namespace

TConfigFormDiff::TConfigFormDiff(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("ConfigFormDiff");
  setWindowTitle("ZRV2 Configuration Differences");
  ListView1 = new QTableWidget(0, 3, this);
  ListView1->setObjectName("ListView1");
  ListView1->setHorizontalHeaderLabels({"Name", "Me", "Partner"});
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setShowGrid(true);
  ListView1->setWordWrap(false);
  QHeaderView* rows = ListView1->verticalHeader();
  rows->hide();
  rows->setSectionResizeMode(QHeaderView::Fixed);
  // Qt does not let a section go below its minimum size, so the style's own minimum has to go
  // before the 17 pixel rows can hold.
  rows->setMinimumSectionSize(0);
  rows->setDefaultSectionSize(kRowHeight);
  QHeaderView* columns = ListView1->horizontalHeader();
  columns->setFixedHeight(kHeaderHeight - 2 * ListView1->frameWidth());
  const int widths[] = {100, 280, 280};
  for (int i = 0; i < 3; ++i) ListView1->setColumnWidth(i, widths[i]);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetNoConstraint);  // the height follows the rows
  layout->addWidget(ListView1);
  // Five rows of 17 and a header of 28 give a height of 113 pixels.
  resize(100 + 280 + 280 + 2 * ListView1->frameWidth(), kRowsShown * kRowHeight + kHeaderHeight);
}

void TConfigFormDiff::ClearDiff() {
  ListView1->setRowCount(0);
  FDiffMask = 0;
  FDiffCount = 0;
}

void TConfigFormDiff::AddRow(const char* name, const QString& own, const QString& partner,
                             uint32_t bit) {
  // The row must exist before setItem is called, because Qt ignores items for rows outside the
  // table. The table then owns the three items.
  const int row = ListView1->rowCount();
  ListView1->insertRow(row);
  ListView1->setItem(row, 0, new QTableWidgetItem(name));
  ListView1->setItem(row, 1, new QTableWidgetItem(own));
  ListView1->setItem(row, 2, new QTableWidgetItem(partner));
  FDiffMask |= bit;
  ++FDiffCount;
}

void TConfigFormDiff::ListDifferences(const TQV_FlashVariables& own,
                                      const TQV_FlashVariables& partner) {
  ClearDiff();
  auto number = [&](const char* name, uint32_t a, uint32_t b, uint32_t bit) {
    if (a != b) AddRow(name, HexText(a, 8), HexText(b, 8), bit);
  };
  auto text = [&](const char* name, const std::string& a, const std::string& b, uint32_t bit) {
    if (a != b) AddRow(name, QString::fromStdString(a), QString::fromStdString(b), bit);
  };
  // The serial number is a signed field. The casts bring it to the unsigned form that number
  // compares and shows, so -1 becomes 0xFFFFFFFF.
  number("SerialNumber", static_cast<uint32_t>(own.SerialNumber),
         static_cast<uint32_t>(partner.SerialNumber), fwb_SerialNumber);
  // The row tells that the passwords differ; their values never show.
  if (own.Password != partner.Password) {
    AddRow("Password", kMaskedPassword, kMaskedPassword, fwb_Password);
  }
  text("IPAddress", own.IPAddress, partner.IPAddress, fwb_IPAddress);
  text("Subnetmask", own.Subnetmask, partner.Subnetmask, fwb_Subnetmask);
  text("Gateway", own.Gateway, partner.Gateway, fwb_Gateway);
  number("HardFeature32", own.HardFeature32, partner.HardFeature32, fwb_HardFeature);
  number("CANTxID", own.CANTxID, partner.CANTxID, fwb_CANTxID);
  number("CANRxID", own.CANRxID, partner.CANRxID, fwb_CANRxID);
  number("Customer", own.Customer, partner.Customer, fwb_Customer);
  number("ReservedInt9", own.ReservedInt9, partner.ReservedInt9, fwb_ReservedInt9);
  number("PPI", own.PPI, partner.PPI, fwb_PPI);
  number("FPGA", own.FPGA, partner.FPGA, fwb_FPGA);
  number("i12", own.i12, partner.i12, fwb_i12);
  number("i13", own.i13, partner.i13, fwb_i13);
  number("i14", own.i14, partner.i14, fwb_i14);
  number("i15", own.i15, partner.i15, fwb_i15);
  text("NickName", own.NickName, partner.NickName, fwb_NickName);
  text("ReservedString1", own.ReservedString1, partner.ReservedString1, fwb_ReservedString1);
  // The window grows to fit but does not shrink: 8 differences need 8 * 17 + 28 = 164 pixels,
  // while 5 or fewer leave the current height alone.
  if (FDiffCount > kRowsShown) resize(width(), FDiffCount * kRowHeight + kHeaderHeight);
}

}  // namespace qv
