// The main window's creation: its controls and FormCreate.
#include "ui/main_form.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "devicelib/format_settings.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "lan/ns_lookup.h"
#include "ui/app_settings.h"
#include "ui/file_chooser.h"
#include "ui/gui_queue.h"
#include "ui/i_uploader.h"
#include "ui/message_list.h"
#include "ui/program_identity.h"
#include "ui/progress_grid_delegate.h"
#include "ui/settings_keys.h"
#include "ui/window_placement.h"

namespace qv {
namespace {

// Row 0 holds the column headers, which leaves rows 1 to 6 for the steps of a run.
constexpr int kGridRows = 7;
constexpr int kGridColumns = 7;
constexpr int kGridRowHeight = 24;
// Widths at the design's pixel density, 668 px in all; FormCreate scales them by FFactor. The name
// columns are 204 px, 4 more than a full bar needs.
constexpr int kGridWidths[kGridColumns] = {80, 60, 204, 30, 60, 204, 30};
// The FPGA edition's description, state, name and percent columns, 548 px in all; ApplyEdition
// sets its three LAN columns to zero.
constexpr int kFpgaGridWidths[4] = {110, 80, 318, 40};
constexpr const char* kGridHeaders[kGridColumns] = {"Description", "State",    "USB name", "%",
                                                    "State",       "LAN name", "%"};
constexpr int kUsbNameColumn = 2;
constexpr int kLanNameColumn = 5;
// A caption is drawn 3 px right of its cell's left edge; the bar of a step at 100 % is 200 px.
constexpr int kCaptionInset = 3;
constexpr int kFullBarWidth = 200;
// Where the buttons sit in their panel: Cancel 130 px left of the window's right edge, and
// Start 20 px left of Cancel.
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kCancelFromRight = 130;
constexpr int kStartGap = 20;
// The file group's rows: the list and Browse, then the FPGA file panel.
constexpr int kFileRowTop = 20;
constexpr int kFilePanelTop = 50;
constexpr int kFilePanelHeight = 30;
constexpr int kMessageLinesShown = 4;

// Lets file names be appended directly: "/opt/app" becomes "/opt/app/", while "/opt/app/" stays as
// it is. An empty folder becomes "/", the root.
std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

// The order matters. The controls get their initial states before ConnectHandlers, so checking the
// first radio buttons calls no handler while FUpdater does not exist yet. FormCreate comes last
// because it fills the controls and takes the width set here.
TMainForm::TMainForm(const QString& title, const std::string& exe_dir, TUploaderFactory factory,
                     IPrompter& prompter, IFileChooser& files)
    : FExeDir(WithSlash(exe_dir)),
      FTitle(title),
      FEdition(EditionFlags(title.toStdString())),
      FFactory(std::move(factory)),
      FPrompter(prompter),
      FFileChooser(files),
      FGuard("TMainForm", prompter),
      FGuiThread(std::this_thread::get_id()) {
  setObjectName("MainForm");
  setWindowTitle(title);
  FGuiQueue = new TGuiQueue(FGuard, this);
  BuildControls();
  ConnectHandlers();
  // Before its first show the window has its design size, centred on the primary work area.
  resize(kDesignWidth, kDesignHeight);
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    const QRect area = primary->availableGeometry();
    // The area's own x and y are added because a desktop panel at the left or top edge, or another
    // monitor, moves its origin away from 0.
    move(area.x() + (area.width() - kDesignWidth) / 2,
         area.y() + (area.height() - kDesignHeight) / 2);
  }
  FormCreate();
}

// A named label shows a board's, a file's or the user's text as written, never as markup.
template <typename T, typename... Args>
T* TMainForm::Control(const char* name, QWidget* parent, Args&&... args) {
  // The parent is passed as the last constructor argument, after args, as Qt's widgets take it. A
  // type with another argument order cannot be made through here.
  auto* control = new T(std::forward<Args>(args)..., parent);  // owned by its parent
  control->setObjectName(name);
  if constexpr (std::is_base_of_v<QLabel, T>) control->setTextFormat(Qt::PlainText);
  return control;
}

// Makes the group a child of the central widget, so setCentralWidget has to run before the first
// call.
QGroupBox* TMainForm::Group(const char* name, const char* caption) {
  return Control<QGroupBox>(name, centralWidget(), caption);
}

// Puts a caption at column and its value at column + 1, so a second pair in the same row starts at
// column 2. The panel's layout must already be a QGridLayout: the cast is not checked. The value
// shows "-" until something is known.
QLabel* TMainForm::InfoRow(QWidget* panel, int row, int column, const char* caption,
                           const char* name) {
  auto* grid = static_cast<QGridLayout*>(panel->layout());
  grid->addWidget(new QLabel(caption, panel), row, column);
  QLabel* value = Control<QLabel>(name, panel, "-");
  grid->addWidget(value, row, column + 1);
  return value;
}

void TMainForm::BuildControls() {
  BuildMenu();

  auto* central = new QWidget(this);
  central->setObjectName("PnlMain");
  // Comes before the group builders, because Group asks for the central widget.
  setCentralWidget(central);
  auto* main_layout = new QVBoxLayout(central);
  main_layout->setContentsMargins(4, 2, 4, 4);
  main_layout->setSpacing(2);

  BuildFunctionGroup();
  BuildDeviceGroup();
  BuildDeviceInfoGroup();
  BuildFpgaGroup();
  BuildFileGroup();
  BuildProgressGroup();
  BuildMessagesGroup();
  // Top to bottom; the message list takes the height that is left.
  for (QGroupBox* group : {GbFunction, GbDevice, GbDeviceInfo, GbFpga, GbFile, GbProgress}) {
    main_layout->addWidget(group);
  }
  // The only stretch factor in this layout, so extra window height goes to the messages while the
  // other groups keep their size.
  main_layout->addWidget(GbMessages, 1);

  ProgressTimer = Control<QTimer>("ProgressTimer", this);
  // 20 ticks a second once started; neither timer is started here.
  ProgressTimer->setInterval(50);
  ConfigTimer = Control<QTimer>("ConfigTimer", this);
  ConfigTimer->setInterval(100);
}

// The menu bar: File, Window and Help with the log switches.
void TMainForm::BuildMenu() {
  QMenu* file_menu = menuBar()->addMenu("File");
  file_menu->setObjectName("MenuFile");
  cmdExit = file_menu->addAction("Exit");
  cmdExit->setObjectName("cmdExit");
  cmdExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  QMenu* window_menu = menuBar()->addMenu("Window");
  window_menu->setObjectName("MenuWindow");
  cmdShowConfig = window_menu->addAction("Configuration");
  cmdShowConfig->setObjectName("cmdShowConfig");
  cmdShowFpgaMessages = window_menu->addAction("FPGA Messages");
  cmdShowFpgaMessages->setObjectName("cmdShowFpgaMessages");
  QMenu* help_menu = menuBar()->addMenu("Help");
  help_menu->setObjectName("MenuHelp");
  // A click on a checkable action flips its mark before triggered is emitted, so MenuClick already
  // finds the new state.
  auto check_item = [help_menu](const char* name, const char* caption) {
    QAction* item = help_menu->addAction(caption);
    item->setObjectName(name);
    item->setCheckable(true);
    return item;
  };
  cmdDebugLog = check_item("cmdDebugLog", "Debug log");
  cmdDebugStream = check_item("cmdDebugStream", "Debug Stream");
  cmdDebugErrorOnly = check_item("cmdDebugErrorOnly", "Debug error only");
  cmdLowLevelLog = check_item("cmdLowLevelLog", "LowLevel Log");
  help_menu->addSeparator();
  cmdAbout = help_menu->addAction("About...");
  cmdAbout->setObjectName("cmdAbout");
}

// The function and the connection to use.
void TMainForm::BuildFunctionGroup() {
  GbFunction = Group("GbFunction", "Select Function");
  PnlFunction = Control<QWidget>("PnlFunction", GbFunction);
  RbFirmware = Control<QRadioButton>("RbFirmware", PnlFunction, "Firmware Update");
  RbConfig = Control<QRadioButton>("RbConfig", PnlFunction, "Firmware Configuration");
  RbFpga = Control<QRadioButton>("RbFpga", PnlFunction, "FPGA Update");
  RbFactory = Control<QRadioButton>("RbFactory", PnlFunction, "Factory");
  RbFirmware->setChecked(true);
  auto* functions = new QHBoxLayout(PnlFunction);
  functions->setContentsMargins(0, 0, 0, 0);
  for (QRadioButton* rb : {RbFirmware, RbConfig, RbFpga, RbFactory}) functions->addWidget(rb);
  // Radio buttons exclude each other among the children of one parent. The separate panels keep
  // the function and the connection two independent choices; in a common parent, choosing "USB"
  // would clear "Firmware Update".
  PnlSub = Control<QWidget>("PnlSub", GbFunction);
  RbBoth = Control<QRadioButton>("RbBoth", PnlSub, "Both");
  RbUSB = Control<QRadioButton>("RbUSB", PnlSub, "USB");
  RbLAN = Control<QRadioButton>("RbLAN", PnlSub, "LAN");
  RbBoth->setChecked(true);
  auto* connections = new QHBoxLayout(PnlSub);
  connections->setContentsMargins(0, 0, 0, 0);
  for (QRadioButton* rb : {RbBoth, RbUSB, RbLAN}) connections->addWidget(rb);
  auto* function_row = new QHBoxLayout(GbFunction);
  function_row->setContentsMargins(6, 2, 6, 2);
  function_row->addWidget(PnlFunction);
  function_row->addStretch();
  function_row->addWidget(PnlSub);
}

// The USB and LAN device lists.
void TMainForm::BuildDeviceGroup() {
  GbDevice = Group("GbDevice", "Select Device");
  PnlUsb = Control<QWidget>("PnlUsb", GbDevice);
  // A child widget paints no background of its own by default; with this, a colour set in the
  // panel's palette shows.
  PnlUsb->setAutoFillBackground(true);
  ComboUsb = Control<QComboBox>("ComboUsb", PnlUsb);
  BtnRefreshUsb = Control<QPushButton>("BtnRefreshUsb", PnlUsb, "Refresh");
  auto* usb_row = new QHBoxLayout(PnlUsb);
  usb_row->setContentsMargins(0, 0, 0, 0);
  usb_row->addWidget(new QLabel("USB", PnlUsb));
  usb_row->addWidget(ComboUsb, 1);
  usb_row->addWidget(BtnRefreshUsb);
  PnlLan = Control<QWidget>("PnlLan", GbDevice);
  PnlLan->setAutoFillBackground(true);
  ComboNet = Control<QComboBox>("ComboNet", PnlLan);
  auto* lan_row = new QHBoxLayout(PnlLan);
  lan_row->setContentsMargins(0, 0, 0, 0);
  lan_row->addWidget(new QLabel("LAN", PnlLan));
  lan_row->addWidget(ComboNet, 1);
  auto* device_row = new QHBoxLayout(GbDevice);
  device_row->setContentsMargins(6, 2, 6, 2);
  device_row->addWidget(PnlUsb, 1);
  device_row->addWidget(PnlLan, 1);
}

// The device information: three panels in one place, the edition shows one or two.
void TMainForm::BuildDeviceInfoGroup() {
  // Builds all panels whatever the edition, so their labels exist and can be written to even when
  // ApplyEdition hides the panel.
  GbDeviceInfo = Group("GbDeviceInfo", "Device Info");
  auto info_panel = [this](const char* name) {
    QWidget* panel = Control<QWidget>(name, GbDeviceInfo);
    panel->setAutoFillBackground(true);  // the one on top hides those below
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setVerticalSpacing(0);
    return panel;
  };
  // Both boards side by side: the USB board in columns 0 and 1, the LAN board in columns 2 and 3,
  // with the same six rows each.
  PnlInfoProfi = info_panel("PnlInfoProfi");
  LblUsbSerialNumber = InfoRow(PnlInfoProfi, 0, 0, "Serial number:", "LblUsbSerialNumber");
  LblUsbHW = InfoRow(PnlInfoProfi, 1, 0, "Hardware:", "LblUsbHW");
  LblUsbPartnerName = InfoRow(PnlInfoProfi, 2, 0, "IP address:", "LblUsbPartnerName");
  LblUsbFirmwareVersion = InfoRow(PnlInfoProfi, 3, 0, "Firmware:", "LblUsbFirmwareVersion");
  LblUsbFPGA = InfoRow(PnlInfoProfi, 4, 0, "FPGA Code:", "LblUsbFPGA");
  LblUsbMAC = InfoRow(PnlInfoProfi, 5, 0, "MAC address:", "LblUsbMAC");
  LblNetSerialNumber = InfoRow(PnlInfoProfi, 0, 2, "Serial number:", "LblNetSerialNumber");
  LblNetHW = InfoRow(PnlInfoProfi, 1, 2, "Hardware:", "LblNetHW");
  LblNetPartnerName = InfoRow(PnlInfoProfi, 2, 2, "USB name", "LblNetPartnerName");
  LblNetFirmwareVersion = InfoRow(PnlInfoProfi, 3, 2, "Firmware:", "LblNetFirmwareVersion");
  LblNetFPGA = InfoRow(PnlInfoProfi, 4, 2, "FPGA Code:", "LblNetFPGA");
  LblNetMAC = InfoRow(PnlInfoProfi, 5, 2, "MAC address:", "LblNetMAC");
  // A single device in three rows, with the second caption and value pair starting at column 2.
  PnlDeviceInfo = info_panel("PnlDeviceInfo");
  LblSerialNumber = InfoRow(PnlDeviceInfo, 0, 0, "Serial number:", "LblSerialNumber");
  LblHW = InfoRow(PnlDeviceInfo, 1, 0, "Hardware:", "LblHW");
  LblIP = InfoRow(PnlDeviceInfo, 2, 0, "IP address:", "LblIP");
  LblFirmwareVersion = InfoRow(PnlDeviceInfo, 0, 2, "Firmware:", "LblFirmwareVersion");
  LblFPGA = InfoRow(PnlDeviceInfo, 1, 2, "FPGA Code:", "LblFPGA");
  LblMAC = InfoRow(PnlDeviceInfo, 2, 2, "MAC address:", "LblMAC");
  PnlInfoFPGA = info_panel("PnlInfoFPGA");
  LblFpgaHW = InfoRow(PnlInfoFPGA, 0, 0, "Hardware:", "LblFpgaHW");
  LblFpgaSerialNumber = InfoRow(PnlInfoFPGA, 1, 0, "Serial number:", "LblFpgaSerialNumber");
  LblFpgaFirmwareVersion = InfoRow(PnlInfoFPGA, 2, 0, "Firmware:", "LblFpgaFirmwareVersion");
  auto* info_cell = new QGridLayout(GbDeviceInfo);
  info_cell->setContentsMargins(6, 2, 6, 2);
  for (QWidget* panel : {PnlDeviceInfo, PnlInfoProfi, PnlInfoFPGA}) {
    // All three share cell 0,0. They overlap instead of stacking, and the group's height follows
    // the tallest one that is visible.
    info_cell->addWidget(panel, 0, 0, Qt::AlignTop);
  }
  // Where two show, the FPGA panel is on top, then the professional one.
  PnlInfoProfi->raise();
  PnlInfoFPGA->raise();
}

// The device's FPGA identifiers and the FPGA actions.
void TMainForm::BuildFpgaGroup() {
  GbFpga = Group("GbFpga", "Device FPGA");
  auto* fpga_row = new QHBoxLayout(GbFpga);
  fpga_row->setContentsMargins(6, 2, 6, 2);
  fpga_row->addWidget(new QLabel("FPGA type", GbFpga));
  LblFPGAtype = Control<QLabel>("LblFPGAtype", GbFpga, "-");
  fpga_row->addWidget(LblFPGAtype);
  fpga_row->addWidget(new QLabel("Device-ID", GbFpga));
  LblFpgaDeviceID = Control<QLabel>("LblFpgaDeviceID", GbFpga, "-");
  LblFpgaDeviceID->setToolTip("Coldfire cannot read the device ID on Altera FPGAs");
  fpga_row->addWidget(LblFpgaDeviceID);
  LabelFpgaUserCode = Control<QLabel>("LabelFpgaUserCode", GbFpga, "FPGA Code");
  fpga_row->addWidget(LabelFpgaUserCode);
  LblFpgaUserCode = Control<QLabel>("LblFpgaUserCode", GbFpga, "-");
  fpga_row->addWidget(LblFpgaUserCode);
  fpga_row->addStretch();
  CbFpgaErase = Control<QCheckBox>("CbFpgaErase", GbFpga, "Erase FPGA");
  CbFpgaProgram = Control<QCheckBox>("CbFpgaProgram", GbFpga, "Program FPGA");
  CbFpgaVerify = Control<QCheckBox>("CbFpgaVerify", GbFpga, "Verify FPGA");
  // Program and verify are the default choice, and erase stays off until it is ticked. The FPGA
  // edition hides the boxes, so these states stand there unless code changes them.
  CbFpgaProgram->setChecked(true);
  CbFpgaVerify->setChecked(true);
  for (QCheckBox* cb : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) fpga_row->addWidget(cb);
  // Hidden until ApplyEdition decides, which shows it in the professional and the FPGA edition.
  GbFpga->hide();
}

// The file choice: placed by hand, its height follows the FPGA file panel.
void TMainForm::BuildFileGroup() {
  // The positions depend on each other: the list ends at 20 + 25 = 45, 5 px above the FPGA panel,
  // and Browse ends at 600 + 80 = 680, the same right edge as the panel's 8 + 672.
  GbFile = Group("GbFile", "Select File");
  ComboFile = Control<QComboBox>("ComboFile", GbFile);
  ComboFile->setGeometry(8, kFileRowTop, 584, kButtonHeight);
  BtnBrowse = Control<QPushButton>("BtnBrowse", GbFile, "Browse");
  BtnBrowse->setGeometry(600, kFileRowTop, 80, kButtonHeight);
  PnlFileFpga = Control<QWidget>("PnlFileFpga", GbFile);
  PnlFileFpga->setGeometry(8, kFilePanelTop, 672, kFilePanelHeight);
  auto* file_fpga_row = new QHBoxLayout(PnlFileFpga);
  file_fpga_row->setContentsMargins(0, 0, 0, 0);
  file_fpga_row->addWidget(new QLabel("FPGA type", PnlFileFpga));
  LblFileFPGAtype = Control<QLabel>("LblFileFPGAtype", PnlFileFpga, "unknown");
  file_fpga_row->addWidget(LblFileFPGAtype);
  file_fpga_row->addWidget(new QLabel("Device-ID", PnlFileFpga));
  LblFileDeviceID = Control<QLabel>("LblFileDeviceID", PnlFileFpga, "unknown");
  file_fpga_row->addWidget(LblFileDeviceID);
  file_fpga_row->addWidget(new QLabel("HW-Code", PnlFileFpga));
  LblFileUserCode = Control<QLabel>("LblFileUserCode", PnlFileFpga, "unknown");
  file_fpga_row->addWidget(LblFileUserCode);
  file_fpga_row->addStretch();
  BtnFileInfo = Control<QPushButton>("BtnFileInfo", PnlFileFpga, "Show file info ");
  BtnFileInfo->setToolTip("Display FPGA file content");
  BtnFileInfo->setEnabled(false);
  file_fpga_row->addWidget(BtnFileInfo);
  PnlFileFpga->hide();
  // 50 + 20 = 70 px, the height without the FPGA panel. The panel reaches down to 50 + 30 = 80, so
  // whoever shows it must raise this height too, or its lower part is cut off.
  GbFile->setFixedHeight(kFilePanelTop + 20);
  GbFile->setEnabled(false);
}

// The progress grid with its side labels, and Start and Cancel below it.
void TMainForm::BuildProgressGroup() {
  // The grid has a fixed height without scroll bars, and the buttons sit at fixed places in their
  // panel. A change to the row count, the row height or the button size has to keep these sums in
  // step.
  GbProgress = Group("GbProgress", "Progress");
  PnlProgressLabels = Control<QWidget>("PnlProgressLabels", GbProgress);
  PnlProgressLabels->setFixedHeight(16);
  LblProgressUsb = Control<QLabel>("LblProgressUsb", PnlProgressLabels, "USB");
  LblProgressLan = Control<QLabel>("LblProgressLan", PnlProgressLabels, "LAN");
  GridProgress = Control<QTableWidget>("GridProgress", GbProgress, kGridRows, kGridColumns);
  GridProgress->horizontalHeader()->hide();
  GridProgress->verticalHeader()->hide();
  GridProgress->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  GridProgress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  GridProgress->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridProgress->setSelectionMode(QAbstractItemView::NoSelection);
  GridProgress->setFocusPolicy(Qt::NoFocus);
  // The delegate fetches a cell's progress record through GridRecord, so the window stays the
  // owner of the records and the grid needs no copy of them.
  GridProgress->setItemDelegate(new TProgressGridDelegate(
      [this](int column, int row) { return GridRecord(column, row); }, GridProgress));
  for (int r = 0; r < kGridRows; ++r) {
    GridProgress->setRowHeight(r, kGridRowHeight);
    // QTableWidget gives null for a cell without an item. With one in each cell, FormCreate can
    // write the headers through item(0, c) unchecked.
    for (int c = 0; c < kGridColumns; ++c) GridProgress->setItem(r, c, new QTableWidgetItem);
  }
  // 7 rows of 24 px are 168 px, plus the frame above and below. Without the frame the last row
  // would be cut off.
  GridProgress->setFixedHeight(kGridRows * kGridRowHeight + 2 * GridProgress->frameWidth());
  PnlAction = Control<QWidget>("PnlAction", GbProgress);
  PnlAction->setFixedHeight(kButtonHeight + 8);
  PnlAction->setAutoFillBackground(true);
  BtnStart = Control<QPushButton>("BtnStart", PnlAction, "Start");
  BtnStart->setEnabled(false);
  BtnCancel = Control<QPushButton>("BtnCancel", PnlAction, "Cancel");
  // Uses the design width because the window is not resized yet at this point; ApplyEdition moves
  // the button when the FPGA edition narrows the window.
  BtnCancel->setGeometry(kDesignWidth - kCancelFromRight, 4, kButtonWidth, kButtonHeight);
  // Ends 20 px left of Cancel. This is the width for the short caption; PlaceStartButton widens
  // the button later.
  BtnStart->setGeometry(BtnCancel->x() - kButtonWidth - kStartGap, 4, kButtonWidth, kButtonHeight);
  auto* progress = new QVBoxLayout(GbProgress);
  progress->setContentsMargins(6, 2, 6, 2);
  progress->setSpacing(2);
  progress->addWidget(PnlProgressLabels);
  progress->addWidget(GridProgress);
  progress->addWidget(PnlAction);
}

// The message list.
void TMainForm::BuildMessagesGroup() {
  GbMessages = Group("GbMessages", "Messages");
  ListBox = new TMessageListWidget(GbMessages);
  // Four lines at the least: with the FPGA and file groups shown the window grows for them.
  ListBox->setMinimumHeight(ListBox->HeightForLines(kMessageLinesShown));
  auto* messages = new QVBoxLayout(GbMessages);
  messages->setContentsMargins(6, 2, 6, 4);
  messages->addWidget(ListBox);
}

// Connects each control to its handler under FGuard, with the handler's name. Radio buttons use
// toggled, which code that checks a button sets off as well; the actions, lists, buttons and check
// boxes use signals that Qt emits for a user's choice and not for a change of state by code.
void TMainForm::ConnectHandlers() {
  for (QRadioButton* rb : {RbFirmware, RbConfig, RbFpga, RbFactory}) {
    connect(rb, &QRadioButton::toggled, this, FGuard.guarded("FunctionClick", [this, rb](bool on) {
      // A change of choice emits toggled twice, for the button that goes off and for the one that
      // goes on. Without the test the handler would run for both.
      if (on) FunctionClick(rb);
    }));
  }
  for (QRadioButton* rb : {RbBoth, RbUSB, RbLAN}) {
    connect(rb, &QRadioButton::toggled, this,
            FGuard.guarded("SelectDeviceClick", [this, rb](bool on) {
              if (on) SelectDeviceClick(rb);
            }));
  }
  for (QAction* item : {cmdExit, cmdShowConfig, cmdShowFpgaMessages, cmdDebugLog, cmdDebugStream,
                        cmdDebugErrorOnly, cmdLowLevelLog, cmdAbout}) {
    connect(item, &QAction::triggered, this,
            FGuard.guarded("MenuClick", [this, item] { MenuClick(item); }));
  }
  // activated comes when the user picks an entry, also when it is the current one again. Filling
  // the list or setting its index in code does not emit it, so ListChosen runs for the user's
  // choices alone.
  connect(ComboFile, &QComboBox::activated, this,
          FGuard.guarded("ComboFileChange", [this](int index) {
            ListChosen(ComboFile, index, FComboFileIndex, &TMainForm::ComboFileChange);
          }));
  connect(BtnBrowse, &QPushButton::clicked, this,
          FGuard.guarded("BtnBrowseClick", [this] { BtnBrowseClick(); }));
  connect(BtnFileInfo, &QPushButton::clicked, this,
          FGuard.guarded("BtnFileInfoClick", [this] { BtnFileInfoClick(); }));
  connect(ComboUsb, &QComboBox::activated, this,
          FGuard.guarded("ComboUsbChange", [this](int index) {
            ListChosen(ComboUsb, index, FComboUsbIndex, &TMainForm::ComboUsbChange);
          }));
  connect(ComboNet, &QComboBox::activated, this,
          FGuard.guarded("ComboNetChange", [this](int index) {
            ListChosen(ComboNet, index, FComboNetIndex, &TMainForm::ComboNetChange);
          }));
  connect(BtnRefreshUsb, &QPushButton::clicked, this,
          FGuard.guarded("BtnRefreshUsbClick", [this] { BtnRefreshUsbClick(); }));
  connect(BtnStart, &QPushButton::clicked, this,
          FGuard.guarded("BtnStartClick", [this] { BtnStartClick(); }));
  connect(BtnCancel, &QPushButton::clicked, this,
          FGuard.guarded("BtnCancelClick", [this] { BtnCancelClick(); }));
  // clicked, not toggled: code may set these boxes without calling the handler.
  for (QCheckBox* cb : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) {
    connect(cb, &QCheckBox::clicked, this,
            FGuard.guarded("SelectFpgaActionClick", [this] { SelectFpgaActionClick(); }));
  }
  connect(ProgressTimer, &QTimer::timeout, this,
          FGuard.guarded("ProgressTimerTimer", [this] { ProgressTimerTimer(); }));
  connect(ConfigTimer, &QTimer::timeout, this,
          FGuard.guarded("ConfigTimerTimer", [this] { ConfigTimerTimer(); }));
}

// The steps build on each other: the loggers come first because the engine and the settings take
// FLogId, the engine comes before the settings whose constants it receives, and FFactor has to be
// known before any column gets its width. ApplyEdition runs before UpdateControls, and both need
// all that was loaded above them.
void TMainForm::FormCreate() {
  // The edition.
  FProfi = FEdition.Profi;
  FFpga = FEdition.Fpga;

  // The log folder, made with its parents; a failure shows when a log cannot be opened.
  FDebugDir = FExeDir + "Debug";
  std::error_code ignored;
  std::filesystem::create_directories(FDebugDir, ignored);
  FDebugDir += "/";

  // The main and the stream logger.
  FLogId = LogCreate();
  FStreamLogId = LogCreate();
  LogSetType(FLogId, logCreateNew, 0);
  LogSetType(FStreamLogId, logCreateNew, 0);
  FGuard.SetLogId(FLogId);

  // The caption.
  setWindowTitle(QString::fromStdString(ProgramCaption(FTitle.toStdString())));

  // The engine, with this window as its host.
  FUpdater = FFactory(FLogId, *this, FEdition);
  FUpdater->SetProfessional(FProfi);

  // The settings, and the maker's constants in them.
  FFileExts.clear();
  // The file can hold the maker's image key, which is read from it just below; hence the
  // restricted access when it is newly made.
  FSettings = std::make_unique<TAppSettings>(FLogId, TNewFileAccess::OwnerOnly);
  FSettings->LoadFromFile(FExeDir + kApplicationName + ".ini");
  FConstants = LoadDeviceConstants(*FSettings, FLogId);
  FUpdater->SetImageKey(FConstants.ImageKey);
  FUpdater->SetErasedBoardAddress(FConstants.ErasedBoardAddress);
  FUpdater->SetBlowTableFile(FConstants.BlowTableFile);

  // The log switches; the menu's actions open what is on.
  cmdDebugLog->setChecked(FSettings->ReadBool(keys::Debug_Log, FProfi));
  cmdDebugStream->setChecked(FSettings->ReadBool(keys::Debug_Stream, FProfi));
  cmdDebugErrorOnly->setChecked(FSettings->ReadBool(keys::Debug_ErrorOnly, true));
  cmdLowLevelLog->setChecked(FSettings->ReadBool(keys::LowLevelLog, true));
  // setChecked emits no triggered signal, so the handler has to be called here for the switch to
  // take effect.
  if (cmdDebugLog->isChecked()) MenuClick(cmdDebugLog);
  if (cmdDebugStream->isChecked()) MenuClick(cmdDebugStream);
  // Called whether the switch is on or off, unlike the two above.
  MenuClick(cmdLowLevelLog);

  // The recent files (professional edition).
  FFiles.clear();
  if (FProfi) {
    // The order of the list is kept; the first file also decides where the file dialog starts.
    ReadSettingsList(keys::FileCount, keys::FilePrefix, [this](const std::string& path) {
      FFiles.push_back(path);
      Log(FLogId, "TMainForm.FormCreate add file " + path);
    });
  }

  // The known hosts, each resolved again; its key holds the address.
  FHosts.clear();
  // Names and addresses without the blanks an editor may leave around them.
  ReadSettingsList(keys::HostCount, keys::HostPrefix, [this](const std::string& entry) {
    const std::string host(TrimBlanks(entry));
    if (host.empty()) return;
    if (keys::IsMainFileKey(host)) {
      // Its key would overwrite or delete that setting.
      LogWarn(FLogId, "TMainForm.FormCreate drop Host=" + host + ": the name is a settings key");
      return;
    }
    // The lookup is waited for inside the constructor, so each known host can delay the moment the
    // window appears.
    const std::string ip = NsLookupSingleIP(host);
    if (ip.empty()) {
      Log(FLogId, "TMainForm.FormCreate drop Host=" + host + ": no single address");
      // Removes the address stored under the name, so no outdated one stays behind for a host that
      // is no longer offered.
      FSettings->DeleteKey(host);
      return;
    }
    // Replaces the address of the last run, which may have changed since.
    FSettings->WriteString(host, ip);
    FHosts.push_back(host);
    Log(FLogId, "TMainForm.FormCreate add Host=" + host + ", IP=" + ip);
  });

  // The current host.
  FHost = TrimBlanks(FSettings->ReadString(keys::Host, ""));
  Log(FLogId, "TMainForm.FormCreate FHost=" + FHost);

  // The known and the current address.
  FIPs.clear();
  // Each address in the one form that ping, the connection and the board read alike.
  ReadSettingsList(keys::IPCount, keys::IPPrefix, [this](const std::string& entry) {
    const std::string ip = CanonicalIPv4(TrimBlanks(entry));
    // Text that is not an IPv4 address comes back empty from CanonicalIPv4 and is left out of the
    // list.
    if (ip.empty()) return;
    FIPs.push_back(ip);
    Log(FLogId, "TMainForm.FormCreate add IP " + ip);
  });
  // FIP is empty when the setting is missing or is no IPv4 address.
  FIP = CanonicalIPv4(TrimBlanks(FSettings->ReadString(keys::IP, "")));
  Log(FLogId, "TMainForm.FormCreate FIP=" + FIP);

  // The pixel density, after Qt's own device-pixel scaling.
  const QScreen* here = screen() ? screen() : QGuiApplication::primaryScreen();
  // Without any screen the design density is taken, which makes FFactor 1. A screen with 1.25
  // times the design density gives 1.25, and a 60 px column becomes about 75 px wide.
  FCurrentDPI = here ? qRound(here->logicalDotsPerInch()) : kDesignPixelsPerInch;
  FFactor = double(FCurrentDPI) / kDesignPixelsPerInch;
  Log(FLogId, "TMainForm.FormCreate FCurrentDPI=" + std::to_string(FCurrentDPI) + ", faktor=" +
                  FloatToStrGeneral(FFactor) + ", Bounds=" + RectBoundsText(QRect(pos(), size())));

  // Only the height can change.
  setMinimumWidth(width());
  setMaximumWidth(width());

  // The progress grid's header row and column widths.
  for (int c = 0; c < kGridColumns; ++c) {
    GridProgress->item(0, c)->setText(kGridHeaders[c]);
    GridProgress->setColumnWidth(c, ScaleWidth(kGridWidths[c], FFactor));
  }

  // Both sides' progress, and the status lines.
  ClearProgress(upp_USB);
  ClearProgress(upp_LAN);
  AddMessage("-", 7);
  AddMessage("-", 8);

  // Where the file dialog starts.
  FOpenDialog.InitialDir =
      FFiles.empty() ? FExeDir : std::filesystem::path(FFiles[0]).parent_path().string();

  // The engine hears of USB devices coming and going.
  UsbRegister();

  // The edition's controls.
  ApplyEdition();

  // Which controls are usable.
  UpdateControls();

  // The versions of the built-in images.
  if (!FProfi) {
    // The FPGA edition asks for the text of the FPGA image alone and the standard edition for that
    // of the firmware; the other string stays empty. The professional edition keeps the plain
    // caption.
    const std::string firmware = FFpga ? std::string() : FUpdater->GetFirmwareResourceText();
    const std::string fpga = FFpga ? FUpdater->GetFpgaResourceText() : std::string();
    setWindowTitle(windowTitle() +
                   QString::fromStdString(EditionVersionSuffix(FEdition, firmware, fpga)));
  }

  // The monitors, into the log.
  LogMonitors();
  Log(FLogId, "TMainForm.FormCreate END");
}

// Shows and hides controls by the two edition flags; with neither set it is the standard edition.
// It reads the column widths and FFactor, so FormCreate calls it after both are set.
void TMainForm::ApplyEdition() {
  RbFactory->setVisible(FProfi);
  RbFpga->setVisible(FProfi);
  // The standard edition still shows the connection choice, but disabled, so it stays at "Both" as
  // BuildFunctionGroup set it.
  PnlSub->setEnabled(FProfi);
  PnlInfoProfi->setVisible(FProfi);
  PnlDeviceInfo->setVisible(!FProfi);
  PnlInfoFPGA->setVisible(FFpga);
  GbFunction->setVisible(!FFpga);
  PnlLan->setVisible(!FFpga);
  GbFpga->setVisible(FProfi || FFpga);
  for (QCheckBox* cb : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) cb->setVisible(!FFpga);
  LabelFpgaUserCode->setVisible(FFpga);
  LblFpgaUserCode->setVisible(FFpga);
  GbFile->setVisible(FProfi);

  if (FFpga) {
    LblProgressLan->hide();
    // The LAN columns get no width instead of being removed, so the column numbers used elsewhere
    // stay valid.
    for (int c = 4; c < kGridColumns; ++c) GridProgress->setColumnWidth(c, 0);
    for (int c = 0; c < 4; ++c) {
      GridProgress->setColumnWidth(c, ScaleWidth(kFpgaGridWidths[c], FFactor));
    }
    const int w = ScaleWidth(576, FFactor);
    setMinimumWidth(w);
    resize(w, height());
    // Keeps Cancel at its distance from the new right edge. PlaceStartButton takes its position
    // from Cancel and therefore has to follow.
    BtnCancel->move(width() - kCancelFromRight, BtnCancel->y());
    PlaceStartButton();
  }
  // The columns are fitted first, because the labels are placed by the final column widths.
  FitDescriptionColumn();
  PlaceProgressLabels();
}

// The design's description column is narrower than "Transmit code" in the fonts found here:
// it grows to its widest caption, and the name columns give the room as long as the bar of a
// finished step still shows whole in them.
void TMainForm::FitDescriptionColumn() {
  const QFontMetrics metrics(GridProgress->font());
  int needed = metrics.horizontalAdvance(kGridHeaders[0]);
  // Measures the captions of all four functions, not just the chosen one, so the column need not
  // change when the user switches the function.
  for (const TUpFunction function : {ft_firmware, ft_config, ft_fpga, ft_factory}) {
    for (int row = 1; row < kGridRows; ++row) {
      const QString caption = QString::fromStdString(RowCaption(function, row));
      needed = std::max(needed, kCaptionInset + metrics.horizontalAdvance(caption));
    }
  }
  int extra = needed - GridProgress->columnWidth(0);
  // The column only grows; one that is wide enough leaves the name columns alone.
  if (extra <= 0) return;
  GridProgress->setColumnWidth(0, needed);
  // Half each, the USB half first; what the LAN half cannot give (it is hidden in the FPGA
  // edition) the USB half gives.
  auto give = [&](int column, int share) {
    const int width = GridProgress->columnWidth(column);
    // Gives what the column has above 200 px, at most share: a 204 px column asked for 10 gives 4.
    // A hidden column of width 0 gives 0. The share must not be negative, or the bounds of clamp
    // would be reversed.
    const int given = std::clamp(width - kFullBarWidth, 0, share);
    GridProgress->setColumnWidth(column, width - given);
    extra -= given;
  };
  // With 204 px columns and 7 px missing, USB gives 4 and LAN 3. With 20 missing each gives 4, and
  // the last call finds USB already at 200, so the grid's columns grow by 12 px in total. In the
  // FPGA edition with 318 px and 21 missing, USB gives 11, LAN nothing, and USB the other 10.
  give(kUsbNameColumn, (extra + 1) / 2);
  give(kLanNameColumn, extra);
  give(kUsbNameColumn, extra);
}

// The caption names the chosen function, and the names are wider than the design's button:
// it grows to the left so that the name shows whole.
void TMainForm::PlaceStartButton() {
  // The right edge stays 20 px left of Cancel: with Cancel at 500 and a needed width of 130, the
  // button goes from 350 to 480. A caption that fits in 75 px leaves the button at its design
  // width.
  const int w = std::max(kButtonWidth, BtnStart->sizeHint().width());
  BtnStart->setGeometry(BtnCancel->x() - w - kStartGap, BtnStart->y(), w, BtnStart->height());
}

// The "USB" and "LAN" labels over their halves of the grid.
void TMainForm::PlaceProgressLabels() {
  // The columns start inside the grid's frame, and the label panel has no frame, so the frame
  // width is added to line the two up.
  const int left = GridProgress->frameWidth() + GridProgress->columnWidth(0);
  // At factor 1, before any fitting, each half is 60 + 204 + 30 = 294 px wide. The widths are read
  // from the grid, so this has to be called again after a column changes.
  const int usb =
      GridProgress->columnWidth(1) + GridProgress->columnWidth(2) + GridProgress->columnWidth(3);
  LblProgressUsb->setGeometry(left, 0, usb, PnlProgressLabels->height());
  LblProgressLan->setGeometry(
      left + usb, 0,
      GridProgress->columnWidth(4) + GridProgress->columnWidth(5) + GridProgress->columnWidth(6),
      PnlProgressLabels->height());
  LblProgressUsb->setAlignment(Qt::AlignCenter);
  LblProgressLan->setAlignment(Qt::AlignCenter);
}

// Records the density and work area of each screen; next to the density, factor and bounds that
// FormCreate logs, they show how the window got its size and place.
void TMainForm::LogMonitors() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  Log(FLogId, "TMainForm.DebugMonitors: Count=" + std::to_string(screens.size()));
  for (int i = 0; i < screens.size(); ++i) {
    Log(FLogId, std::to_string(i) +
                    ": DPI=" + std::to_string(qRound(screens[i]->logicalDotsPerInch())) +
                    " Work=" + RectBoundsText(screens[i]->availableGeometry()));
  }
}

// Can be called only once the constructor, and with it FormCreate, has finished, so nothing that
// runs in there may count on FWindows being filled.
void TMainForm::SetWindows(const TMainFormWindows& windows) {
  FWindows = windows;
}

}  // namespace qv
