/*
 * Builds the configuration window of a ZRV2 board, shows a TQV_FlashVariables record in it and
 * turns the controls back into a record with a mask of changed fields. FShown holds the board's
 * own values, the reference for marks, for Escape and for the mask. ShowConfig fills the controls
 * and the handlers mark departures from FShown. CheckInvalidInputs collects the problems in the
 * inputs, while GetConfig runs its phases on one draft and stops at the first text that does not
 * convert. The hardware boxes hold the low switch bits even while hidden, so the IP radio buttons
 * work through them.
 */
#include "ui/config_form_esp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <bit>
#include <functional>
#include <optional>

#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "ui/config_common.h"
#include "ui/hex_input.h"
#include "ui/key_input.h"
#include "ui/prompter.h"

namespace qv {
namespace {

constexpr char kClassName[] = "TConfigFormESP";

// Caption i belongs to bit 1 << i of the hardware switches, so the stored record fixes the order:
// index 3 is 0x08, Serial, and index 6 is 0x40, static IP.
const char* const kHardBoxCaptions[8] = {"ZRV",    "PQD", "TLH",       "Serial",
                                         "not OR", "CAN", "static IP", "Bit 7"};
// The position is what counts, not the text: ShowStartCondition selects an entry by the low half
// of the start byte, so 9 means 1 s. The PPI list uses the same positions except for entry 0.
// Moving an entry would change the meaning of configurations already stored, and
// CheckInvalidInputs relies on there being 14 of them.
const char* const kIntervals[] = {"   1 ms", "   2 ms", "   5 ms", "  10 ms", "  20 ms",
                                  "  50 ms", "100 ms",  "200 ms",  "500 ms",  "   1 s",
                                  "   2 s",  "   5 s",  " 10 s",   " 20 s"};

QString Text(const std::string& s) {
  return QString::fromStdString(s);
}

std::string Std(const QString& s) {
  return s.toStdString();
}

// ValueKey lets these keys through in addition to the characters an edit allows. Pasted text is
// therefore not filtered character by character, and CheckInvalidInputs has to test the whole
// texts.
bool IsControlKey(char16_t c) {
  return c == kKeyCopy || c == kKeyBackspace || c == kKeyPaste;
}

// Accepts the ASCII digits only. QChar::isDigit would also take digits of other scripts.
bool IsDigit(char16_t c) {
  return c >= '0' && c <= '9';
}

// The check's text for an edit that does not hold its number: the "Missing input" form for an
// empty edit where the check has one.
std::string InputProblem(const QString& text, const std::string& name, bool has_missing_form,
                         const std::string& shown_text) {
  // The serial number passes false for has_missing_form, so an empty label is reported as invalid
  // and not as missing. The password passes asterisks as shown_text, which keeps its value out of
  // the message and out of the log that repeats it.
  if (text.isEmpty() && has_missing_form) return "Missing input " + name;
  return "Invalid input " + name + ": " + shown_text;
}

// For values that may be repeated in clear: the message quotes the text as it stands in the edit.
std::string InputProblem(const QString& text, const std::string& name) {
  return InputProblem(text, name, true, Std(text));
}

// The parent owns the label, so the builders may pass the result straight to a layout without
// keeping the pointer. The same holds for the other helpers below.
QLabel* Caption(const char* name, const char* text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setBuddy(buddy);
  return label;
}

QLineEdit* Edit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}

// The items must come in the order of the stored values, because the window selects them by index
// and not by text.
QComboBox* List(const char* name, QWidget* parent, std::initializer_list<const char*> items) {
  auto* list = new QComboBox(parent);
  list->setObjectName(name);
  for (const char* item : items) list->addItem(item);
  return list;
}

QPushButton* Button(const char* name, const char* text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  return button;
}

QGroupBox* Group(const char* name, const char* title, QWidget* parent) {
  auto* group = new QGroupBox(title, parent);
  group->setObjectName(name);
  return group;
}

}  // namespace

// The base constructor runs first. The serial number, nick name and command groups already exist
// when the builders place them.
TConfigFormESP::TConfigFormESP(IPrompter& prompter, IFileChooser& files,
                               TFormSerialNumber& serial_form, QWidget* parent)
    : TConfigFormBase("ConfigFormESP", kClassName, "ZRV2 Configuration", "ConfigESP", true,
                      prompter, serial_form, parent),
      FFiles(files) {
  BuildControls();
  // The handlers are connected before FormCreate, so that its setChecked calls run RbIPClick and
  // RbHardClick. These bring the address edits and the report lists into their starting state.
  ConnectHandlers();
  FormCreate();
}

void TConfigFormESP::BuildControls() {
  // Both columns are made first because the builders use them as parents. BuildColumns comes last
  // because it places the finished groups.
  LeftColumn = new QWidget(this);
  LeftColumn->setObjectName("LeftColumn");
  RightColumn = new QWidget(this);
  RightColumn->setObjectName("RightColumn");

  BuildIPGroup();
  BuildCANGroup();
  BuildSerialNumberGroup();
  BuildPasswordGroup();
  BuildHardwareGroup();
  BuildRefClockGroup();
  BuildStartConditionGroup();
  BuildSerialGroup();
  BuildPPIGroup();
  BuildNickNameGroup();
  BuildCustomerGroups();
  BuildCommandGroup();
  BuildColumns();
}

// The IP configuration: DHCP or a static address, the host name.
void TConfigFormESP::BuildIPGroup() {
  gbIP = Group("gbIP", "IP configuration", LeftColumn);
  // Radio buttons with the same parent exclude each other. With gbIP as parent, this pair stays
  // independent of the start condition's pair in GbHard24_31.
  RbDynamicIP = new QRadioButton("dynamic IP address (DHCP)", gbIP);
  RbDynamicIP->setObjectName("RbDynamicIP");
  RbStaticIP = new QRadioButton("static IP address", gbIP);
  RbStaticIP->setObjectName("RbStaticIP");
  HostNameEdit = Edit("HostNameEdit", gbIP);
  HostNameEdit->setToolTip(
      "Host name of Quiv ZRV2 device, permitted characters: a..z, A..Z, 0..9, -");
  SetNickNameValidator(HostNameEdit);
  LabelHostName = Caption("LabelHostName", "ZRV2 host name", HostNameEdit, gbIP);
  LabelNicknameHint = new QLabel("up to 40 english letters, digits and - ", gbIP);
  LabelNicknameHint->setObjectName("LabelNicknameHint");
  IpAddressEdit = Edit("IpAddressEdit", gbIP);
  LabelIpAddress = Caption("LabelIpAddress", "IP address", IpAddressEdit, gbIP);
  SubnetmaskEdit = Edit("SubnetmaskEdit", gbIP);
  LabelSubnetmask = Caption("LabelSubnetmask", "Subnetmask", SubnetmaskEdit, gbIP);
  GatewayEdit = Edit("GatewayEdit", gbIP);
  LabelGateway = Caption("LabelGateway", "Standard gateway", GatewayEdit, gbIP);
  for (QLineEdit* edit : {IpAddressEdit, SubnetmaskEdit, GatewayEdit}) {
    edit->setToolTip("must be quad-dotted-decimal notation");
    // 15 characters hold the longest dotted address, such as 255.255.255.255.
    SetLengthValidator(edit, 15);
  }
  auto* ip = new QGridLayout(gbIP);
  ip->addWidget(RbDynamicIP, 0, 0, 1, 2);
  ip->addWidget(RbStaticIP, 1, 0, 1, 2);
  ip->addWidget(LabelHostName, 2, 0);
  ip->addWidget(HostNameEdit, 2, 1);
  ip->addWidget(LabelNicknameHint, 3, 1);
  ip->addWidget(LabelIpAddress, 4, 0);
  ip->addWidget(IpAddressEdit, 4, 1);
  ip->addWidget(LabelSubnetmask, 5, 0);
  ip->addWidget(SubnetmaskEdit, 5, 1);
  ip->addWidget(LabelGateway, 6, 0);
  ip->addWidget(GatewayEdit, 6, 1);
}

// The CAN identifiers, each with its extended-format box.
void TConfigFormESP::BuildCANGroup() {
  gbCAN = Group("gbCAN", "CAN", LeftColumn);
  CANRxIDEdit = Edit("CANRxIDEdit", gbCAN);
  cbCANRxExtended = new QCheckBox("Extended Format", gbCAN);
  cbCANRxExtended->setObjectName("cbCANRxExtended");
  CANTxIDEdit = Edit("CANTxIDEdit", gbCAN);
  cbCANTxExtended = new QCheckBox("Extended Format", gbCAN);
  cbCANTxExtended->setObjectName("cbCANTxExtended");
  auto* can = new QGridLayout(gbCAN);
  can->addWidget(Caption("LabelCANRxID", "CAN Receive ID", CANRxIDEdit, gbCAN), 0, 0);
  can->addWidget(CANRxIDEdit, 0, 1);
  can->addWidget(cbCANRxExtended, 0, 2);
  can->addWidget(Caption("LabelCANTxID", "CAN Transmit ID", CANTxIDEdit, gbCAN), 1, 0);
  can->addWidget(CANTxIDEdit, 1, 1);
  can->addWidget(cbCANTxExtended, 1, 2);
}

// The base's serial number group.
void TConfigFormESP::BuildSerialNumberGroup() {
  // Moving the group into LeftColumn keeps it on screen in the standard edition, where SetProfi
  // hides RightColumn.
  gbSerialNumberProfi->setParent(LeftColumn);
  auto* serial = new QHBoxLayout(gbSerialNumberProfi);
  serial->addWidget(LabelSerialNumber, 1);
  serial->addWidget(SetSerialBtn);
}

void TConfigFormESP::BuildPasswordGroup() {
  gbPassword = Group("gbPassword", "Password", LeftColumn);
  PasswordEdit = Edit("PasswordEdit", gbPassword);
  PasswordEdit->setToolTip("Password for remote login; 8 hex chars");
  // A secret, as in the login box: in clear only while the user types it.
  PasswordEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  LabelPasswordHint = new QLabel("(changeable via USB only)", gbPassword);
  LabelPasswordHint->setObjectName("LabelPasswordHint");
  auto* password = new QHBoxLayout(gbPassword);
  password->addWidget(PasswordEdit, 1);
  password->addWidget(LabelPasswordHint);
}

// The hardware configuration of the right column: bits 7..0 as boxes, the higher bits as
// hex edits.
void TConfigFormESP::BuildHardwareGroup() {
  GbHardFeatureProfi = Group("GbHardFeatureProfi", " Hardware Configuration:", RightColumn);
  GbHard0_7 = Group("GbHard0_7", "Bits 7..0", GbHardFeatureProfi);
  auto* bits = new QGridLayout(GbHard0_7);
  for (int i = 0; i < 8; ++i) {
    // The tag is the box's bit mask, and its place in HardBoxes is the bit's number. HardBox goes
    // by the place, SetHardFeatureBoxes and GetHardFeatureBits by the tag, so the two must agree:
    // i = 3 gives tag 8 and the object name Cb_0x08.
    const int tag = 1 << i;
    auto* box = new QCheckBox(kHardBoxCaptions[i], GbHard0_7);
    box->setObjectName(QString("Cb_0x%1").arg(tag, 2, 16, QChar('0')));
    box->setProperty("Tag", tag);
    // Fills downwards in two columns of four: bit 5 lands in row 1, column 1.
    bits->addWidget(box, i % 4, i / 4);
    HardBoxes.push_back(box);
  }
  GbHardFeature_8_23 = Group("GbHardFeature_8_23", "Bits 23..8", GbHardFeatureProfi);
  // The edit holds bits 23 to 8 as a number of its own, moved down by 8. Bits 17 and 16 of the
  // whole word are therefore bits 9 and 8 of this text, and 0100 typed here sets bit 16.
  HardFeature8_23Edit = Edit("HardFeature8_23Edit", GbHardFeature_8_23);
  auto* word = new QHBoxLayout(GbHardFeature_8_23);
  word->addWidget(HardFeature8_23Edit);
  auto* ref_hint = new QLabel("Bits 17,16: RefClock monitoring", GbHardFeature_8_23);
  ref_hint->setObjectName("LabelHard8_23Hint");
  word->addWidget(ref_hint);
  GbHardFeature_24_31 = Group("GbHardFeature_24_31", "Bits 31..24", GbHardFeatureProfi);
  HardFeature24_31Edit = Edit("HardFeature24_31Edit", GbHardFeature_24_31);
  LabelWarningHard24_31 = new QLabel("Not used with versions < 1.09", GbHardFeature_24_31);
  LabelWarningHard24_31->setObjectName("LabelWarningHard24_31");
  auto* high = new QHBoxLayout(GbHardFeature_24_31);
  high->addWidget(HardFeature24_31Edit);
  high->addWidget(LabelWarningHard24_31);
  ClearHWBtn = Button("ClearHWBtn", "Clear Features", GbHardFeatureProfi);
  auto* hard = new QVBoxLayout(GbHardFeatureProfi);
  hard->addWidget(GbHard0_7);
  hard->addWidget(GbHardFeature_8_23);
  hard->addWidget(GbHardFeature_24_31);
  hard->addWidget(ClearHWBtn);
}

void TConfigFormESP::BuildRefClockGroup() {
  GbRefClock = Group("GbRefClock", "Reference clock monitoring", LeftColumn);
  // ShowConfig selects the item whose index is the record's GetHardFeatureMode, so the order of
  // the three entries carries their meaning.
  ComboHard = List("ComboHard", GbRefClock, {"RefError=off", "RefError=1", "RefError=2"});
  auto* ref = new QHBoxLayout(GbRefClock);
  ref->addWidget(Caption("LabelMonitoring", "Monitoring", ComboHard, GbRefClock));
  ref->addWidget(ComboHard, 1);
}

// The start condition: the default or a report mode and interval.
void TConfigFormESP::BuildStartConditionGroup() {
  GbHard24_31 = Group("GbHard24_31", "Start condition", LeftColumn);
  RbHardDefault = new QRadioButton("default", GbHard24_31);
  RbHardDefault->setObjectName("RbHardDefault");
  RbHardUser = new QRadioButton("User defined", GbHard24_31);
  RbHardUser->setObjectName("RbHardUser");
  // The index is the high half of the start byte, 0 to 5. CheckInvalidInputs has the same limit
  // written into its test, so a further mode needs a change in both places.
  ComboHardMode = List("ComboHardMode", GbHard24_31,
                       {"Phase", "Phase average", "Frequency", "Frequency averge",
                        "Phase difference", "Phase avg difference"});
  ComboHardIntervall = new QComboBox(GbHard24_31);
  ComboHardIntervall->setObjectName("ComboHardIntervall");
  for (const char* item : kIntervals) ComboHardIntervall->addItem(item);
  auto* start = new QGridLayout(GbHard24_31);
  start->addWidget(RbHardDefault, 0, 0);
  start->addWidget(RbHardUser, 0, 1);
  start->addWidget(Caption("LabelReportmode", "Reportmode", ComboHardMode, GbHard24_31), 1, 0);
  start->addWidget(ComboHardMode, 1, 1);
  start->addWidget(
      Caption("LabelReportintervall", "Reportintervall", ComboHardIntervall, GbHard24_31), 2, 0);
  start->addWidget(ComboHardIntervall, 2, 1);
}

// The serial interface's baud rate.
void TConfigFormESP::BuildSerialGroup() {
  gbSerial = Group("gbSerial", "Serial", LeftColumn);
  // The rate is read only while the serial box is ticked. CheckInvalidInputs then takes 9600 but
  // refuses 9650, which is not a multiple of 100.
  BaudRateEdit = Edit("BaudRateEdit", gbSerial);
  BaudRateEdit->setToolTip("must be a multiple of 100");
  auto* baud = new QHBoxLayout(gbSerial);
  baud->addWidget(Caption("LabelBaudRate", "Baud rate", BaudRateEdit, gbSerial));
  baud->addWidget(BaudRateEdit, 1);
}

void TConfigFormESP::BuildPPIGroup() {
  GbPPI = Group("GbPPI", "PPI", LeftColumn);
  CbPPIuser = new QCheckBox("User dependend", GbPPI);
  CbPPIuser->setObjectName("CbPPIuser");
  comboPPIInterval = new QComboBox(GbPPI);
  comboPPIInterval->setObjectName("comboPPIInterval");
  // This entry takes the place that 1 ms has in kIntervals. The loop then starts at 1, so the
  // other intervals keep their index and 9 is 1 s in both lists. GetPPI stores the index itself.
  comboPPIInterval->addItem("no PPI");
  for (size_t i = 1; i < std::size(kIntervals); ++i) comboPPIInterval->addItem(kIntervals[i]);
  PPIoffsetEdit = Edit("PPIoffsetEdit", GbPPI);
  auto* ppi = new QGridLayout(GbPPI);
  ppi->addWidget(CbPPIuser, 0, 0, 1, 2);
  ppi->addWidget(Caption("LabelPPIInterval", "Interval", comboPPIInterval, GbPPI), 1, 0);
  ppi->addWidget(comboPPIInterval, 1, 1);
  ppi->addWidget(Caption("LabelPPIoffset", "Offset [ms]", PPIoffsetEdit, GbPPI), 2, 0);
  ppi->addWidget(PPIoffsetEdit, 2, 1);
}

// The base's USB nick name group.
void TConfigFormESP::BuildNickNameGroup() {
  // Away from the LAN side the nick name is read from this group's edit, on the LAN side from
  // HostNameEdit. ShownNickNameEdit makes the choice.
  GbNickName->setParent(LeftColumn);
  auto* nick = new QVBoxLayout(GbNickName);
  nick->addWidget(NickNameEdit);
  nick->addWidget(LabelNickNameHint);
}

// The customer and the reserved items of the right column.
void TConfigFormESP::BuildCustomerGroups() {
  gbCustomerProfi = Group("gbCustomerProfi", "Customer", RightColumn);
  CustomerEdit = Edit("CustomerEdit", gbCustomerProfi);
  auto* customer = new QHBoxLayout(gbCustomerProfi);
  customer->addWidget(CustomerEdit);
  gbReservedProfi = Group("gbReservedProfi", "Reserved: defined but unused", RightColumn);
  NVSInt9Edit = Edit("NVSInt9Edit", gbReservedProfi);
  NVSString1Edit = Edit("NVSString1Edit", gbReservedProfi);
  auto* reserved = new QGridLayout(gbReservedProfi);
  reserved->addWidget(Caption("LabelNVSInt9", "BaudRate/100", NVSInt9Edit, gbReservedProfi), 0, 0);
  reserved->addWidget(NVSInt9Edit, 0, 1);
  reserved->addWidget(Caption("LabelNVSString1", "NVS-String1", NVSString1Edit, gbReservedProfi), 1,
                      0);
  reserved->addWidget(NVSString1Edit, 1, 1);
  // Items 11 to 15 are shown but cannot be edited. They enter NVSIntLabels in the order in which
  // ShowConfig lists their values, FPGA first. The caption gets the same index in NVSIntCaptions,
  // so that SetFirmwareVersion can show or hide both halves of a row together.
  for (int item = 11; item <= 15; ++item) {
    auto* value = new QLabel(gbReservedProfi);
    value->setObjectName(QString("NVSInt%1Lbl").arg(item));
    const QString caption = item == 11 ? QString("FPGA User Code") : QString("NVS-Int%1").arg(item);
    auto* label = new QLabel(caption, gbReservedProfi);
    label->setObjectName(QString("LabelNVSInt%1").arg(item));
    // The two edits take rows 0 and 1, so item 11 goes to row 2 and item 15 to row 6.
    reserved->addWidget(label, item - 9, 0);
    reserved->addWidget(value, item - 9, 1);
    NVSIntLabels.push_back(value);
    NVSIntCaptions.push_back(label);
  }
}

// The commands: the base's group with its Undo and Write buttons and this window's own.
void TConfigFormESP::BuildCommandGroup() {
  gbConfig->setParent(LeftColumn);
  ClearBtn = Button("ClearBtn", "Clear configuration", gbConfig);
  ClearBtn->setToolTip("Set all configuration values to $FF");
  WriteIniBtn = Button("WriteIniBtn", "Write INI...", gbConfig);
  ReadIniBtn = Button("ReadIniBtn", "Read INI...", gbConfig);
  ForceBtn = Button("ForceBtn", "Force configuration", gbConfig);
  ForceBtn->setToolTip("Force configuration to be written, even if nothing has been changed");
  auto* commands = new QGridLayout(gbConfig);
  commands->addWidget(ClearBtn, 0, 0);
  commands->addWidget(UndoConfigBtn, 0, 1);
  commands->addWidget(WriteIniBtn, 1, 0);
  commands->addWidget(ReadIniBtn, 1, 1);
  commands->addWidget(ForceBtn, 2, 0);
  commands->addWidget(WriteConfigBtn, 2, 1);
}

// The two columns side by side. gbIP spans the left column: the standard edition's window
// ends at its right edge.
void TConfigFormESP::BuildColumns() {
  auto* left = new QGridLayout(LeftColumn);
  left->setContentsMargins(0, 0, 0, 0);
  left->addWidget(gbIP, 0, 0, 1, 2);
  left->addWidget(gbCAN, 1, 0, 1, 2);
  left->addWidget(gbSerialNumberProfi, 2, 0);
  left->addWidget(gbPassword, 2, 1);
  left->addWidget(GbRefClock, 3, 0);
  left->addWidget(gbSerial, 3, 1);
  left->addWidget(GbHard24_31, 4, 0);
  left->addWidget(GbPPI, 4, 1);
  left->addWidget(GbNickName, 5, 0, Qt::AlignTop);
  left->addWidget(gbConfig, 5, 1);
  // Row 6 holds no widget. It takes the spare height, so the groups keep together at the top.
  left->setRowStretch(6, 1);
  auto* right = new QVBoxLayout(RightColumn);
  right->setContentsMargins(0, 0, 0, 0);
  right->addWidget(GbHardFeatureProfi);
  right->addWidget(gbCustomerProfi);
  right->addWidget(gbReservedProfi);
  right->addStretch();
  auto* columns = new QHBoxLayout(this);
  columns->setSizeConstraint(QLayout::SetNoConstraint);  // the window's size is fixed by hand
  columns->addWidget(LeftColumn, 0, Qt::AlignTop);
  columns->addWidget(RightColumn, 0, Qt::AlignTop);
}

// Wraps each handler in FGuard under its method's name. The controls must all exist by now,
// because findChildren sees only the edits already built, the base's NickNameEdit among them.
void TConfigFormESP::ConnectHandlers() {
  // toggled also fires when code changes a box, so filling the window runs CheckBoxClick too and
  // can leave marks. ShowConfig removes them at its end for a valid record.
  for (QCheckBox* box : {cbCANRxExtended, cbCANTxExtended, CbPPIuser}) {
    connect(box, &QCheckBox::toggled, this,
            FGuard.guarded("CheckBoxClick", [this, box] { CheckBoxClick(box); }));
  }
  for (QCheckBox* box : HardBoxes) {
    connect(box, &QCheckBox::toggled, this,
            FGuard.guarded("CheckBoxClick", [this, box] { CheckBoxClick(box); }));
  }
  // One change of choice toggles two buttons, one off and one on. Only the button going on calls
  // the handler, which therefore runs once and finds the pair settled.
  for (QRadioButton* radio : {RbDynamicIP, RbStaticIP}) {
    connect(radio, &QRadioButton::toggled, this, FGuard.guarded("RbIPClick", [this](bool on) {
      if (on) RbIPClick();
    }));
  }
  for (QRadioButton* radio : {RbHardDefault, RbHardUser}) {
    connect(radio, &QRadioButton::toggled, this, FGuard.guarded("RbHardClick", [this](bool on) {
      if (on) RbHardClick();
    }));
  }
  // activated comes from the user's choice and not from a change made by code, so filling the
  // window marks no list. It also comes when the same item is chosen again, hence the question to
  // TakeListIndexChange first.
  for (QComboBox* list : {ComboHard, ComboHardMode, ComboHardIntervall, comboPPIInterval}) {
    connect(list, &QComboBox::activated, this, FGuard.guarded("ComboChange", [this, list] {
      if (TakeListIndexChange(list)) ComboChange(list);
    }));
  }
  // textEdited is silent on setText and clear. Code that changes an edit and wants it marked must
  // call Mark itself, as ClearHWBtnClick does.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) {
    connect(edit, &QLineEdit::textEdited, this,
            FGuard.guarded("EditChange", [this, edit] { EditChange(edit); }));
  }
  // The key handlers return true when the key has been dealt with or refused, and false when the
  // edit is to take it. An edit left out of these lists accepts any character its validator
  // allows.
  for (QLineEdit* edit : {PasswordEdit, CANRxIDEdit, CANTxIDEdit, HardFeature8_23Edit,
                          HardFeature24_31Edit, CustomerEdit, NVSInt9Edit}) {
    new TKeyFilter(edit, FGuard, "HEXEditKeyPress",
                   [this, edit](QChar key) { return HEXEditKeyPress(edit, key); });
  }
  for (QLineEdit* edit : {IpAddressEdit, SubnetmaskEdit, GatewayEdit}) {
    new TKeyFilter(edit, FGuard, "IPEditKeyPress",
                   [this, edit](QChar key) { return IPEditKeyPress(edit, key); });
  }
  for (QLineEdit* edit : {HostNameEdit, NickNameEdit}) {
    new TKeyFilter(edit, FGuard, "HostNickNameEditKeyPress",
                   [this, edit](QChar key) { return HostNickNameEditKeyPress(edit, key); });
  }
  for (QLineEdit* edit : {BaudRateEdit, PPIoffsetEdit}) {
    new TKeyFilter(edit, FGuard, "NumberEditKeyPress",
                   [this, edit](QChar key) { return NumberEditKeyPress(edit, key); });
  }
  // Each row pairs a button with the name given to FGuard and the method to run, so a further
  // button needs only a row here.
  const std::pair<QPushButton*, std::pair<const char*, void (TConfigFormESP::*)()>> buttons[] = {
      {ClearBtn, {"ClearBtnClick", &TConfigFormESP::ClearBtnClick}},
      {UndoConfigBtn, {"UndoConfigBtnClick", &TConfigFormESP::UndoConfigBtnClick}},
      {ForceBtn, {"ForceBtnClick", &TConfigFormESP::ForceBtnClick}},
      {ClearHWBtn, {"ClearHWBtnClick", &TConfigFormESP::ClearHWBtnClick}},
      {ReadIniBtn, {"ReadIniBtnClick", &TConfigFormESP::ReadIniBtnClick}},
      {WriteIniBtn, {"WriteIniBtnClick", &TConfigFormESP::WriteIniBtnClick}},
      {SetSerialBtn, {"SetSerialBtnClick", &TConfigFormESP::SetSerialBtnClick}},
  };
  for (const auto& [button, handler] : buttons) {
    const auto method = handler.second;
    connect(button, &QPushButton::clicked, this,
            FGuard.guarded(handler.first, [this, method] { (this->*method)(); }));
  }
}

void TConfigFormESP::FormCreate() {
  // SetChangedColor reaches the boxes and radio buttons through this list, and ValueControls adds
  // the rest. A control missing from both would keep its mark when a new configuration is shown.
  FMarkedControls = {cbCANRxExtended, cbCANTxExtended};
  for (QCheckBox* box : HardBoxes) FMarkedControls.push_back(box);
  for (QWidget* radio : {RbHardDefault, RbHardUser, RbDynamicIP, RbStaticIP}) {
    FMarkedControls.push_back(radio);
  }
  // The records are cleared first because the setChecked calls below run handlers that compare
  // with FShown.
  FShown.Clear();
  FPartner.Clear();
  RbDynamicIP->setChecked(true);
  RbHardDefault->setChecked(true);
  for (QComboBox* list : {ComboHard, ComboHardMode, ComboHardIntervall, comboPPIInterval}) {
    SetListIndex(list, list->currentIndex());
  }
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  SideChanged();
  // Measured while neither column has been hidden, so this is the size of the full window.
  // SetProfi returns to it, and the standard edition keeps its height.
  FDesignedSize = sizeHint();
  setFixedSize(FDesignedSize);
  LogOrKeep("FormCreate Bounds=" + Bounds());
}

// Also reached through setFixedSize when the edition changes the window's width. FormResize only
// logs the bounds, so no layout work depends on it.
void TConfigFormESP::resizeEvent(QResizeEvent* event) {
  TConfigFormBase::resizeEvent(event);
  FGuard.Run("FormResize", [this] { FormResize(); });
}

void TConfigFormESP::FormResize() {
  LogOrKeep("FormResize Bounds=" + Bounds());
}

// The edits are found by type, so a new QLineEdit is covered by itself. A new list or check box
// has to be added here or in FormCreate.
std::vector<QWidget*> TConfigFormESP::ValueControls() const {
  std::vector<QWidget*> controls = FMarkedControls;
  controls.push_back(CbPPIuser);
  controls.push_back(LabelSerialNumber);
  for (QLineEdit* edit : findChildren<QLineEdit*>()) controls.push_back(edit);
  for (QComboBox* list : {ComboHard, ComboHardMode, ComboHardIntervall, comboPPIInterval}) {
    controls.push_back(list);
  }
  return controls;
}

// With normal true the marks go from all value controls. With false all of them are marked and
// SetModified is called, although no value changes: ForceBtnClick needs nothing more than that to
// offer an unchanged configuration for writing.
void TConfigFormESP::SetChangedColor(bool normal) {
  for (QWidget* control : ValueControls()) SetTextMarked(control, !normal);
  if (!normal) SetModified();
}

// Has to run after each change of FSide. ShownNickNameEdit reads FSide at the time of its call,
// and the enabled state must match its choice.
void TConfigFormESP::SideChanged() {
  HostNameEdit->setEnabled(FSide == upp_LAN);
}

// ShowConfig puts the same nick name into both edits, but GetHardFeatures and CheckInvalidInputs
// read only this one. Text in the other edit does not reach the record.
QLineEdit* TConfigFormESP::ShownNickNameEdit() const {
  return FSide == upp_LAN ? HostNameEdit : NickNameEdit;
}

// ---- Showing a configuration ---------------------------------------------------------------

void TConfigFormESP::ConfigShown() {
  // With FProfi set the group shows even if the board's record lacks the baud rate feature, so a
  // rate can be entered when the user ticks the serial box.
  const bool serial_shown = FShown.GetBaudRateFeature() || FProfi;
  gbSerial->setVisible(serial_shown);
  if (!serial_shown) {
    BaudRateEdit->clear();
  } else if (FShown.GetBaudRate() == 0) {
    // A stored rate of 0 is replaced in the edit only, and the mark shows that the text departs
    // from the board. FShown keeps the 0, so Escape in the edit brings it back.
    BaudRateEdit->setText("115200");
    Mark(BaudRateEdit, true);
    LogLine("SetConfig BaudRate old=0 new=115200");
  } else {
    BaudRateEdit->setText(QString::number(FShown.GetBaudRate()));
  }
}

// config need not be the board's own record: ClearConfig passes a cleared one. Setting the boxes
// and radio buttons runs their click handlers, so marks can appear on the way, and they are
// removed only after everything has been filled in. FClearAll and FSetByUser start afresh at the
// end, so a caller that wants one of them set must do so after this call.
void TConfigFormESP::ShowConfig(const TQV_FlashVariables& config) {
  ShowSerialAndPassword(config);
  ShowAddresses(config.IPAddress, config.Subnetmask, config.Gateway, config.CANRxID,
                config.CANTxID);
  BaudRateEdit->setText(config.GetBaudRateFeature() ? QString::number(config.GetBaudRate())
                                                    : QString());
  HostNameEdit->setText(Text(config.NickName));
  NickNameEdit->setText(Text(config.NickName));
  // Only the low byte has boxes. 0x48 ticks Serial and static IP, while 0xFF ticks none.
  const uint16_t switches = config.HardFeature & 0xFF;
  SetHardFeatureBoxes(switches == 0xFF ? 0 : switches);  // 0xFF: an erased store
  SetListIndex(ComboHard, config.GetHardFeatureMode());
  HardFeature8_23Edit->setText(HexText(config.GetHardFeatureWord(), 4));
  ShowStartCondition(config.GetHardFeatureHighByte());
  HardFeature24_31Edit->setText(HexText(config.GetHardFeatureHighByte(), 4));
  CustomerEdit->setText(HexText(config.Customer, 8));
  NVSInt9Edit->setText(HexText(config.ReservedInt9, 8));
  NVSString1Edit->setText(Text(config.ReservedString1));
  // The never edited items always show the board's own values.
  ShowPPI(FShown.PPI);
  const uint32_t items[] = {FShown.FPGA, FShown.i12, FShown.i13, FShown.i14, FShown.i15};
  for (size_t i = 0; i < NVSIntLabels.size(); ++i) NVSIntLabels[i]->setText(HexText(items[i], 8));
  // Called directly because CheckBoxClick runs only when the static IP box changes its state. If
  // the box already had the right state, no signal would bring the address edits into line with
  // it.
  ShowIPMode(HardBox(kStaticIPBit)->isChecked());
  // A record that is not valid leaves the marks and the enabled state as they are.
  if (config.Valid) {
    SetChangedColor(true);
    EnableUI();
  }
  FClearAll = false;
  FSetByUser = {};
}

void TConfigFormESP::ShowSerialAndPassword(const TQV_FlashVariables& config) {
  ShowSerialNumber(config.SerialNumber);
  PasswordEdit->setEnabled(config.WritePassword);
  // Without WritePassword the edit stays empty and disabled and the hint takes its place.
  // GetSerialAndPassword and CheckInvalidInputs test the same flag, since an empty text would not
  // read as a number.
  PasswordEdit->setText(config.WritePassword ? HexText(config.Password, 8) : QString());
  LabelPasswordHint->setVisible(!config.WritePassword);
}

void TConfigFormESP::ShowAddresses(const std::string& ip, const std::string& subnetmask,
                                   const std::string& gateway, uint32_t can_rx, uint32_t can_tx) {
  IpAddressEdit->setText(Text(ip));
  SubnetmaskEdit->setText(Text(subnetmask));
  GatewayEdit->setText(Text(gateway));
  // The stored identifier carries the extended-format flag in one of its bits. The edit shows the
  // number without that bit and the box shows the bit; GetCAN joins them again.
  CANRxIDEdit->setText(HexText(can_rx & ~kExtendedFormat, 8));
  cbCANRxExtended->setChecked((can_rx & kExtendedFormat) != 0);
  CANTxIDEdit->setText(HexText(can_tx & ~kExtendedFormat, 8));
  cbCANTxExtended->setChecked((can_tx & kExtendedFormat) != 0);
}

QCheckBox* TConfigFormESP::HardBox(uint16_t bit) const {
  // The number of trailing zero bits is the index: 0x40 gives 6, the static IP box. bit must be
  // exactly one of the bits 0x01 to 0x80. Zero would give 16, past the end of the eight boxes.
  return HardBoxes[static_cast<size_t>(std::countr_zero(bit))];
}

// A box that changes here runs CheckBoxClick, and the static IP box moves the radio buttons with
// it. Passing 0 therefore also takes the window back to DHCP.
void TConfigFormESP::SetHardFeatureBoxes(uint32_t bits) {
  for (QCheckBox* box : HardBoxes) {
    box->setChecked((bits & box->property("Tag").toUInt()) != 0);
  }
}

// The high half of the byte is the report mode and the low half the interval: 0x25 selects
// Frequency and 50 ms. 0 stands for the default.
void TConfigFormESP::ShowStartCondition(uint8_t start) {
  if (start != 0) {
    RbHardUser->setChecked(true);
    // 127 is 0x7F, which would select mode 7 and interval 15, past the ends of both lists. It is
    // shown as entry 0 of each instead.
    const uint8_t lists = start == 127 ? 0 : start;
    SetListIndex(ComboHardMode, lists >> 4);
    SetListIndex(ComboHardIntervall, lists & 0xF);
  } else {
    RbHardDefault->setChecked(true);
    // The default shows as Phase average and 1 s, in lists that are disabled below.
    SetListIndex(ComboHardMode, 1);
    SetListIndex(ComboHardIntervall, 9);
  }
  // Repeated here although RbHardClick does the same, because a radio button that is already
  // checked emits no signal.
  ComboHardMode->setEnabled(start != 0);
  ComboHardIntervall->setEnabled(start != 0);
}

void TConfigFormESP::ShowPPI(uint32_t ppi) {
  // A scratch record takes the packed word apart, so the layout of PPI is known to the accessors
  // of TQV_FlashVariables alone.
  TQV_FlashVariables value;
  value.PPI = ppi;
  CbPPIuser->setChecked(value.GetPPIFlag());
  SetListIndex(comboPPIInterval, static_cast<int>(value.GetPPIMode()));
  PPIoffsetEdit->setText(QString::number(value.GetPPIValue()));
}

// Checking a button that was off runs RbIPClick, which calls this method again. The second call
// finds the button checked, emits nothing and ends the chain. The address texts stay in place
// under DHCP, where GetNetwork still reads them and CheckInvalidInputs still tests them.
void TConfigFormESP::ShowIPMode(bool static_ip) {
  (static_ip ? RbStaticIP : RbDynamicIP)->setChecked(true);
  for (QWidget* w : std::initializer_list<QWidget*>{LabelIpAddress, IpAddressEdit, LabelSubnetmask,
                                                    SubnetmaskEdit, LabelGateway, GatewayEdit}) {
    w->setEnabled(static_ip);
  }
}

void TConfigFormESP::ColourIPRadios() {
  // Compares the box and not the radio buttons, because the box is what goes into the record. The
  // button that is not chosen loses its mark in any case, so a return to the board's mode leaves
  // neither marked.
  const bool unchanged = HardBox(kStaticIPBit)->isChecked() == FShown.IsStaticIP();
  QRadioButton* chosen = RbStaticIP->isChecked() ? RbStaticIP : RbDynamicIP;
  QRadioButton* other = chosen == RbStaticIP ? RbDynamicIP : RbStaticIP;
  Mark(chosen, !unchanged);
  Mark(other, false);
}

// Blanks the controls but leaves FShown alone, so the board's values are still there for
// comparison. Index -1 leaves ComboHard without a selection, and DisableUI comes last, when the
// controls are empty.
void TConfigFormESP::ClearDisplay() {
  LogLine("ClearDisplay");
  LabelSerialNumber->clear();
  for (QLineEdit* edit : findChildren<QLineEdit*>()) edit->clear();
  for (QLabel* label : NVSIntLabels) label->clear();
  SetHardFeatureBoxes(0);
  SetListIndex(ComboHard, -1);
  ShowStartCondition(0);
  DisableUI();
}

// Covers the groups made by this window. Those made by the base are left to the base's version, so
// the call at the end must stay.
void TConfigFormESP::SetGroupsEnabled(bool enabled) {
  for (QWidget* group : std::initializer_list<QWidget*>{
           gbIP, gbCAN, GbHard24_31, GbRefClock, gbSerial, GbPPI, gbPassword, GbHardFeatureProfi,
           gbCustomerProfi, gbReservedProfi}) {
    group->setEnabled(enabled);
  }
  TConfigFormBase::SetGroupsEnabled(enabled);
}

// Needs FDesignedSize from FormCreate. Hiding the right column does not reset its controls:
// GetConfig still reads the hidden boxes and edits, and so carries the board's values over in the
// standard edition.
void TConfigFormESP::SetProfi(bool profi) {
  FProfi = profi;
  for (QWidget* w : std::initializer_list<QWidget*>{SetSerialBtn, GbHardFeatureProfi,
                                                    gbCustomerProfi, gbReservedProfi, ClearBtn,
                                                    ForceBtn, ReadIniBtn, WriteIniBtn}) {
    w->setVisible(profi);
  }
  RightColumn->setVisible(profi);
  if (profi) {
    setFixedSize(FDesignedSize);
    return;
  }
  // The standard edition shows the left column alone.
  const QMargins margins = layout()->contentsMargins();
  // The width is that of the left column and the margins of this window's layout, so BuildColumns
  // must have run before.
  setFixedSize(margins.left() + LeftColumn->sizeHint().width() + margins.right(),
               FDesignedSize.height());
}

// The version counts 109 as 1.09, as the text of LabelWarningHard24_31 shows. Version 112, for
// example, enables ClearBtn and shows the hardware group, but hides PPI and the items 11 to 15.
// The last branch depends on FProfi, so the edition has to be set before the version.
void TConfigFormESP::SetFirmwareVersion(int32_t version) {
  LogLine("SetFirmwareVersion " + std::to_string(version));
  ClearBtn->setEnabled(version >= 108);
  GbPPI->setVisible(version >= 114);
  for (size_t i = 0; i < NVSIntLabels.size(); ++i) {
    NVSIntLabels[i]->setVisible(version >= 114);
    NVSIntCaptions[i]->setVisible(version >= 114);
  }
  // In the standard edition this does not bring the group to the screen, because its parent
  // RightColumn is hidden.
  GbHardFeatureProfi->setVisible(version >= 109);
  if (FProfi) {
    LabelWarningHard24_31->setVisible(version < 109);
  } else {
    GbHard24_31->setVisible(version >= 109);
  }
}

// ---- Building the record to write ----------------------------------------------------------

uint16_t TConfigFormESP::GetHardFeatureBits() const {
  // The reverse of SetHardFeatureBoxes: Serial and static IP ticked give 0x08 | 0x40 = 0x48. The
  // bits above 7 stay 0.
  uint16_t bits = 0;
  for (QCheckBox* box : HardBoxes) {
    if (box->isChecked()) bits |= static_cast<uint16_t>(box->property("Tag").toUInt());
  }
  return bits;
}

// Joins three parts: boxes 0x48, word 0x0001 and high byte 0x19 give 0x19000148. The masks keep a
// text that is too long out of the neighbouring bits, so 12345 in the word's edit counts as
// 0x2345.
uint32_t TConfigFormESP::GetHardFeature32() const {
  // An edit that does not hold a number counts as 0.
  const uint32_t word = ReadHex32(HardFeature8_23Edit->text()).value_or(0) & 0xFFFF;
  const uint32_t high = ReadHex32(HardFeature24_31Edit->text()).value_or(0) & 0xFF;
  return GetHardFeatureBits() | (word << 8) | (high << 24);
}

// Works on a draft and copies it to config only after the last phase, so on false config is
// unchanged and message holds the one problem found. The phases convert the texts; most of the
// range tests are in CheckInvalidInputs.
bool TConfigFormESP::GetConfig(TQV_FlashVariables& config, std::string& message) {
  LogLine("GetConfig");
  TConfigDraft draft(FShown);
  draft.Record.Init();
  draft.Record.Valid = FShown.Valid;
  draft.Record.ClearAll = FClearAll;
  // In the order of the record's items: the first text that does not convert ends the build.
  using Phase = std::optional<std::string> (TConfigFormESP::*)(TConfigDraft&);
  // GetHardFeatures must come before GetCustomerAndReserved, which reads HardFeature from the
  // draft and, with the serial bit set, relies on the ReservedInt9 already stored there.
  for (const Phase phase : {&TConfigFormESP::GetSerialAndPassword, &TConfigFormESP::GetNetwork,
                            &TConfigFormESP::GetCAN, &TConfigFormESP::GetHardFeatures,
                            &TConfigFormESP::GetCustomerAndReserved, &TConfigFormESP::GetPPI}) {
    if (std::optional<std::string> problem = (this->*phase)(draft)) {
      message = std::move(*problem);
      LogError(FLogId, std::string(kClassName) + ".GetConfig " + message);
      return false;
    }
  }

  // The never edited items keep the board's values.
  TQV_FlashVariables& r = draft.Record;
  r.FPGA = FShown.FPGA;
  r.i12 = FShown.i12;
  r.i13 = FShown.i13;
  r.i14 = FShown.i14;
  r.i15 = FShown.i15;
  // The mask has one bit for each field whose new value differs from FShown, as collected by the
  // phases.
  FinishConfig(r, draft.Mask);
  config = r;
  return true;
}

std::optional<std::string> TConfigFormESP::GetSerialAndPassword(TConfigDraft& draft) {
  const TQV_FlashVariables& s = draft.Shown;
  TQV_FlashVariables& r = draft.Record;
  const auto serial = ReadHex32(LabelSerialNumber->text());
  if (!serial) {
    return InputProblem(LabelSerialNumber->text(), "Serial number", false,
                        Std(LabelSerialNumber->text()));
  }
  r.SerialNumber = static_cast<int32_t>(*serial);
  // The BE fields hold the same number with its bytes reversed, 0x12345678 as 0x78563412. Whoever
  // sets the plain field must set its partner too.
  r.SerialNumberBE = SwapBytes32(*serial);
  if (r.SerialNumber != s.SerialNumber) draft.Mask |= fwb_SerialNumber;
  LogLine("GetConfig SerialNumber=0x" + IntToHexText(*serial, 8));

  r.WritePassword = s.WritePassword;
  if (s.WritePassword) {
    const auto password = ReadHex32(PasswordEdit->text());
    if (!password) return InputProblem(PasswordEdit->text(), "Password", true, "********");
    r.Password = *password;
    r.PasswordBE = SwapBytes32(*password);
    if (r.Password != s.Password) draft.Mask |= fwb_Password;
    // Unlike the other fields, the password is logged without its value.
    LogLine("GetConfig Password");
  } else {
    // The edit is empty in this state, so the password comes from the board's record and its mask
    // bit stays clear.
    r.Password = s.Password;
    r.PasswordBE = s.PasswordBE;
  }
  return std::nullopt;
}

std::optional<std::string> TConfigFormESP::GetNetwork(TConfigDraft& draft) {
  const TQV_FlashVariables& s = draft.Shown;
  TQV_FlashVariables& r = draft.Record;
  struct NetworkField {
    QLineEdit* edit;
    const char* name;
    const char* log_name;
    std::string TQV_FlashVariables::*text;
    uint32_t TQV_FlashVariables::*value;
    uint32_t TQV_FlashVariables::*be;
    uint32_t bit;
  };
  // The pointers to members let one loop fill the text, the value and the reversed value of each
  // address, so the three fields cannot come to be treated differently.
  const NetworkField network[] = {
      {IpAddressEdit, "IP address", "IPAddress", &TQV_FlashVariables::IPAddress,
       &TQV_FlashVariables::IPAddressValue, &TQV_FlashVariables::IPAddressBE, fwb_IPAddress},
      {SubnetmaskEdit, "Subnetmask", "Subnetmask", &TQV_FlashVariables::Subnetmask,
       &TQV_FlashVariables::SubnetmaskValue, &TQV_FlashVariables::SubnetmaskBE, fwb_Subnetmask},
      {GatewayEdit, "Standard gateway", "Gateway", &TQV_FlashVariables::Gateway,
       &TQV_FlashVariables::GatewayValue, &TQV_FlashVariables::GatewayBE, fwb_Gateway},
  };
  for (const NetworkField& field : network) {
    // In the form the board's value reads back as, which ping and the connection read alike.
    const std::string text = CanonicalIPv4(Std(field.edit->text()));
    r.*field.text = text;
    // The comparison uses the canonical text, so another spelling of the same address that
    // CanonicalIPv4 brings to the board's form does not count as a change.
    if (text != s.*field.text) draft.Mask |= field.bit;
    if (text.empty()) {
      // An empty text is not an error here. It is stored as all ones, which is the same in both
      // byte orders.
      r.*field.value = r.*field.be = 0xFFFFFFFF;
    } else {
      const auto address = TryStrToIP(text);
      if (!address) return InputProblem(field.edit->text(), field.name);
      r.*field.value = *address;
      r.*field.be = SwapBytes32(*address);
    }
    LogLine(std::string("GetConfig ") + field.log_name + "=" + text);
  }

  // The port has no control in this window. The record gets the fixed port each time, and the mask
  // bit is set if the board holds another one.
  r.Port = kBoardCommandPort;
  r.PortBE = SwapBytes16(kBoardCommandPort);
  if (s.Port != kBoardCommandPort) draft.Mask |= fwb_Port;
  return std::nullopt;
}

std::optional<std::string> TConfigFormESP::GetCAN(TConfigDraft& draft) {
  struct CanField {
    QLineEdit* edit;
    QCheckBox* extended;
    const char* name;
    const char* log_name;
    uint32_t TQV_FlashVariables::*value;
    uint32_t TQV_FlashVariables::*be;
    uint32_t bit;
  };
  const CanField can[] = {
      {CANRxIDEdit, cbCANRxExtended, "CAN Receive ID", "CANRx", &TQV_FlashVariables::CANRxID,
       &TQV_FlashVariables::CANRxIDBE, fwb_CANRxID},
      {CANTxIDEdit, cbCANTxExtended, "CAN Transmit ID", "CANTx", &TQV_FlashVariables::CANTxID,
       &TQV_FlashVariables::CANTxIDBE, fwb_CANTxID},
  };
  for (const CanField& field : can) {
    auto id = ReadHex32(field.edit->text());
    if (!id) return InputProblem(field.edit->text(), field.name);
    if (field.extended->isChecked()) *id |= kExtendedFormat;
    draft.Record.*field.value = *id;
    draft.Record.*field.be = SwapBytes32(*id);
    // The flag is part of the comparison, so ticking the extended box alone is enough to set the
    // field's bit.
    if (*id != draft.Shown.*field.value) draft.Mask |= field.bit;
    LogLine(std::string("GetConfig ") + field.log_name + "=0x" + IntToHexText(*id, 8));
  }
  return std::nullopt;
}

// The nick name, the hardware features and, with the serial box ticked, the baud rate.
std::optional<std::string> TConfigFormESP::GetHardFeatures(TConfigDraft& draft) {
  const TQV_FlashVariables& s = draft.Shown;
  TQV_FlashVariables& r = draft.Record;
  r.NickName = Std(ShownNickNameEdit()->text());
  if (r.NickName != s.NickName) draft.Mask |= fwb_NickName;

  r.HardFeature = GetHardFeatureBits();
  r.HardFeatureBE = SwapBytes16(r.HardFeature);
  LogLine("GetConfig HardFeature=0x" + IntToHexText(r.HardFeature, 4));
  r.HardFeature32 = GetHardFeature32();
  // HardFeature32 contains the bits of HardFeature, so this one comparison covers the boxes as
  // well as both hex edits.
  if (r.HardFeature32 != s.HardFeature32) draft.Mask |= fwb_HardFeature;
  LogLine("GetConfig HardFeature32=0x" + IntToHexText(r.HardFeature32, 8));

  // Without the serial bit the rate is not read, so an empty or hidden BaudRateEdit cannot stop
  // the build. SetBaudRate stores the rate in ReservedInt9.
  if ((r.HardFeature & kSerialBit) != 0) {
    const auto baud = ReadDecimal32(BaudRateEdit->text());
    if (!baud) return InputProblem(BaudRateEdit->text(), "Baud rate");
    r.SetBaudRate(static_cast<uint32_t>(*baud));
    LogLine("GetConfig BaudRate=" + Std(BaudRateEdit->text()) + " -> " +
            std::to_string(r.ReservedInt9));
  }
  return std::nullopt;
}

// The customer ID and the reserved items; the baud rate, when set, is NVS-Int9 already.
std::optional<std::string> TConfigFormESP::GetCustomerAndReserved(TConfigDraft& draft) {
  const TQV_FlashVariables& s = draft.Shown;
  TQV_FlashVariables& r = draft.Record;
  const auto customer = ReadHex32(CustomerEdit->text());
  if (!customer) return InputProblem(CustomerEdit->text(), "Customer ID");
  r.Customer = *customer;
  if (r.Customer != s.Customer) draft.Mask |= fwb_Customer;
  LogLine("GetConfig Customer=0x" + IntToHexText(r.Customer, 8));

  // With the serial bit set the edit is passed over, because its text would overwrite the rate
  // just stored.
  if ((r.HardFeature & kSerialBit) == 0) {
    const auto reserved = ReadHex32(NVSInt9Edit->text());
    if (!reserved) return InputProblem(NVSInt9Edit->text(), "NVS-Int9");
    r.ReservedInt9 = *reserved;
  }
  // Tested for both sources, so a new baud rate sets this bit just as a new number in the edit
  // does.
  if (r.ReservedInt9 != s.ReservedInt9) draft.Mask |= fwb_ReservedInt9;

  r.ReservedString1 = Std(NVSString1Edit->text());
  if (r.ReservedString1 != s.ReservedString1) draft.Mask |= fwb_ReservedString1;
  LogLine("GetConfig Reserved=0x" + IntToHexText(r.ReservedInt9, 8) +
          " String=" + r.ReservedString1);
  return std::nullopt;
}

std::optional<std::string> TConfigFormESP::GetPPI(TConfigDraft& draft) {
  TQV_FlashVariables& r = draft.Record;
  const auto offset = ReadDecimal32(PPIoffsetEdit->text());
  if (!offset) return InputProblem(PPIoffsetEdit->text(), "PPI offset");
  // Starts from 0 because the three setters below each fill in their own part of the word.
  r.PPI = 0;
  r.SetPPIFlag(CbPPIuser->isChecked());
  // The mask cuts the offset to 16 bits, which would turn 70000 into 4464. CheckInvalidInputs
  // refuses offsets of that size.
  r.SetPPIValue(static_cast<uint32_t>(*offset) & 0xFFFF);
  // A list showing no item (an index it has no item for) keeps the board's index.
  const int interval = comboPPIInterval->currentIndex();
  r.SetPPIMode(interval < 0 ? draft.Shown.GetPPIMode() : static_cast<uint32_t>(interval));
  if (r.PPI != draft.Shown.PPI) draft.Mask |= fwb_PPI;
  return std::nullopt;
}

// Returns an empty string when there is nothing to object to. Otherwise it returns all the
// problems it found, joined by commas, and moves the focus to the control of the first. Unlike
// GetConfig it carries on after a problem and tests ranges and combinations too. While FClearAll
// is set, the tests are skipped.
std::string TConfigFormESP::CheckInvalidInputs() {
  if (FClearAll) {
    LogLine("CheckInvalidInputs -> clear all");
    return {};
  }
  LogLine("CheckInvalidInputs");
  std::string message;
  QWidget* first = nullptr;
  auto problem = [&](QWidget* control, const std::string& text) {
    if (!message.empty()) message += ", ";
    message += text;
    if (first == nullptr) first = control;
  };
  auto hex = [&](QLineEdit* edit, const std::string& name) {
    const auto value = ReadHex32(edit->text());
    if (!value) problem(edit, InputProblem(edit->text(), name));
    return value;
  };

  if (!ReadHex32(LabelSerialNumber->text())) {
    problem(LabelSerialNumber, InputProblem(LabelSerialNumber->text(), "Serial number", false,
                                            Std(LabelSerialNumber->text())));
  }
  // Tested only where the password can be edited. Elsewhere its edit is empty, and the test would
  // refuse the configuration each time.
  if (FShown.WritePassword && !ReadHex32(PasswordEdit->text())) {
    problem(PasswordEdit, InputProblem(PasswordEdit->text(), "Password", true, "********"));
  }
  const std::pair<QLineEdit*, const char*> addresses[] = {{IpAddressEdit, "IP address"},
                                                          {SubnetmaskEdit, "Subnetmask"},
                                                          {GatewayEdit, "Standard gateway"}};
  for (const auto& [edit, name] : addresses) {
    if (!IsValidIPv4(Std(edit->text()))) problem(edit, InputProblem(edit->text(), name));
  }
  hex(CANRxIDEdit, "CAN Receive ID");
  hex(CANTxIDEdit, "CAN Transmit ID");
  const bool serial_box = HardBox(kSerialBit)->isChecked();
  if (serial_box && HardBox(kCanBit)->isChecked()) {
    problem(HardBox(kSerialBit), "Serial and CAN must not be set at the same time");
  }
  const auto word = ReadHex32(HardFeature8_23Edit->text());
  // The edit covers 16 bits, so FFFF is the largest value accepted. GetHardFeature32 would cut a
  // larger one without notice.
  if (!word || *word >= 0x10000) {
    problem(HardFeature8_23Edit, InputProblem(HardFeature8_23Edit->text(), "HardFeature32"));
  }
  // Valid are 127 and the pairs of a mode 0 to 5 in the high half and an interval 0 to 13 in the
  // low half. 0x5D is the largest pair, 0x1E fails on interval 14 and 0x60 on mode 6. 0, the
  // default, passes as a pair.
  const auto start = ReadHex32(HardFeature24_31Edit->text());
  const bool start_valid =
      start && *start < 256 && (*start == 127 || ((*start >> 4) < 6 && (*start & 0xF) < 14));
  if (!start_valid) {
    problem(HardFeature24_31Edit, InputProblem(HardFeature24_31Edit->text(), "ZRV Mode/Interval"));
  }
  if (serial_box) {
    // A negative rate would be stored as a huge unsigned one.
    const auto baud = ReadDecimal32(BaudRateEdit->text());
    if (!baud || *baud < 0 || *baud % 100 != 0) {
      problem(BaudRateEdit, InputProblem(BaudRateEdit->text(), "Baud rate"));
    }
  }
  hex(CustomerEdit, "Customer ID");
  hex(NVSInt9Edit, "NVS-Int9");
  // The offset has to be smaller than the chosen interval and smaller than 19999. Where
  // PPIIntervalMs gives 1000, 999 passes and 1000 does not; for longer intervals 19998 is the most
  // that can pass.
  const auto offset = ReadDecimal32(PPIoffsetEdit->text());
  if (!offset || *offset < 0) {  // a negative offset would be stored as 32768 minus it
    problem(PPIoffsetEdit, InputProblem(PPIoffsetEdit->text(), "PPI offset"));
  } else if (*offset >= 19999 || *offset >= PPIIntervalMs(comboPPIInterval->currentIndex())) {
    problem(PPIoffsetEdit, "PPI offset too large");
  }
  // A board's own nick outside the rule is shown and kept; one the run would write must fit it.
  if (QLineEdit* nick = ShownNickNameEdit();
      Std(nick->text()) != FShown.NickName && !FitsNickName(nick->text())) {
    problem(nick, "Invalid value NickName");
  }

  if (first != nullptr) first->setFocus();
  LogLine("CheckInvalidInputs=" + message);
  return message;
}

// ---- Change marking ------------------------------------------------------------------------

void TConfigFormESP::EditChange(QLineEdit* edit) {
  if (!edit->isModified()) return;  // an edit refused and given back, or undone
  // These flags record that the user supplied the value. They hold until ShowConfig next fills the
  // window.
  if (edit == PasswordEdit) FSetByUser.Password = true;
  if (edit == HostNameEdit || edit == NickNameEdit) FSetByUser.NickName = true;
  Mark(edit, true);
}

void TConfigFormESP::ComboChange(QComboBox* list) {
  Mark(list, true);
}

void TConfigFormESP::CheckBoxClick(QCheckBox* box) {
  // The mark follows the comparison with the board and not the click, so ticking a box and
  // clearing it again removes the mark.
  bool shown = false;
  if (box == cbCANRxExtended) {
    shown = (FShown.CANRxID & kExtendedFormat) != 0;
  } else if (box == cbCANTxExtended) {
    shown = (FShown.CANTxID & kExtendedFormat) != 0;
  } else if (box == CbPPIuser) {
    shown = FShown.GetPPIFlag();
  } else {
    shown = (FShown.HardFeature & box->property("Tag").toUInt()) != 0;
  }
  Mark(box, box->isChecked() != shown);
  // The static IP bit has two sets of controls, this box and the radio buttons, which have to
  // agree. The radio button's handler sets the box in turn, but the box already has that state, so
  // no further signal follows.
  if (box == HardBox(kStaticIPBit)) {
    (box->isChecked() ? RbStaticIP : RbDynamicIP)->setChecked(true);
    ColourIPRadios();
  }
}

void TConfigFormESP::RbIPClick() {
  // The box is set before the colouring, because ColourIPRadios and the record go by the box and
  // not by the radio buttons.
  const bool static_ip = RbStaticIP->isChecked();
  HardBox(kStaticIPBit)->setChecked(static_ip);
  ShowIPMode(static_ip);
  ColourIPRadios();
}

void TConfigFormESP::RbHardClick() {
  // Both buttons are marked when the choice departs from the board and neither when it agrees.
  // With 0x19 on the board, shown_default is false: choosing the default marks both, and choosing
  // User defined again clears both.
  const bool shown_default = FShown.GetHardFeatureHighByte() == 0;
  Mark(RbHardDefault, RbHardDefault->isChecked() != shown_default);
  Mark(RbHardUser, RbHardUser->isChecked() == shown_default);
  const bool user = RbHardUser->isChecked();
  ComboHardMode->setEnabled(user);
  ComboHardIntervall->setEnabled(user);
}

void TConfigFormESP::ForceBtnClick() {
  SetChangedColor(false);
}

void TConfigFormESP::ClearHWBtnClick() {
  SetHardFeatureBoxes(0);
  HardFeature8_23Edit->clear();
  HardFeature24_31Edit->clear();
  // clear emits no textEdited, so the two edits are marked by hand. The boxes get their marks
  // through CheckBoxClick.
  Mark(HardFeature8_23Edit, true);
  Mark(HardFeature24_31Edit, true);
}

void TConfigFormESP::ClearConfig() {
  LogLine("ClearConfig");
  TQV_FlashVariables cleared;
  cleared.Clear();
  // Taken over from the board so that the password edit stays usable, or stays locked, as it was.
  cleared.WritePassword = FShown.WritePassword;
  ShowConfig(cleared);
  // Both steps must follow ShowConfig, which can remove the marks and always sets FClearAll to
  // false.
  SetChangedColor(false);
  FClearAll = true;
}

void TConfigFormESP::SetSerialBtnClick() {
  // If the dialog returns false, nothing is flagged. Otherwise the password counts as set by the
  // user too, because the dialog works with PasswordEdit as well.
  if (!RunSerialDialog(PasswordEdit)) return;
  FSetByUser.Serial = true;
  FSetByUser.Password = true;
}

// ---- Key filters ---------------------------------------------------------------------------

bool TConfigFormESP::ValueKey(QLineEdit* edit, QChar key, bool allowed,
                              const std::function<QString()>& shown) {
  // Returns true when the key is used up: Escape puts back the board's value and removes the mark,
  // and a refused key only beeps. Returns false to let the edit take the key. shown is called on
  // Escape alone, so it may change other controls.
  const char16_t c = key.unicode();
  if (c == kKeyEscape) {
    edit->setText(shown());
    Mark(edit, false);
    return true;
  }
  if (IsControlKey(c) || allowed) {
    Mark(edit, true);
    return false;
  }
  Prompter().Beep();
  return true;
}

bool TConfigFormESP::HEXEditKeyPress(QLineEdit* edit, QChar key) {
  return ValueKey(edit, key, IsHexDigitChar(key), [this, edit] {
    if (edit == PasswordEdit) return HexText(FShown.Password, 8);
    if (edit == CANRxIDEdit || edit == CANTxIDEdit) {
      // An identifier and its extended flag are one stored number, so Escape in the edit restores
      // the box along with the text.
      const uint32_t id = edit == CANRxIDEdit ? FShown.CANRxID : FShown.CANTxID;
      (edit == CANRxIDEdit ? cbCANRxExtended : cbCANTxExtended)
          ->setChecked((id & kExtendedFormat) != 0);
      return HexText(id & ~kExtendedFormat, 8);
    }
    if (edit == HardFeature8_23Edit) return HexText(FShown.GetHardFeatureWord(), 4);
    if (edit == HardFeature24_31Edit) return HexText(FShown.GetHardFeatureHighByte(), 2);
    if (edit == CustomerEdit) return HexText(FShown.Customer, 8);
    if (edit == NVSInt9Edit) return HexText(FShown.ReservedInt9, 8);
    // Reached only by an edit that none of the tests above names. ConnectHandlers installs this
    // filter just on edits that are named.
    return HexText(0xFFFFFFFF, 8);
  });
}

bool TConfigFormESP::IPEditKeyPress(QLineEdit* edit, QChar key) {
  const char16_t c = key.unicode();
  if (c == ',') {
    // A comma counts as a dot. insert replaces a selection, as typing would, and returning true
    // keeps the comma itself out of the edit.
    edit->insert(".");
    Mark(edit, true);
    return true;
  }
  return ValueKey(edit, key, c == '.' || IsDigit(c), [this, edit] {
    const std::string& shown = edit == IpAddressEdit    ? FShown.IPAddress
                               : edit == SubnetmaskEdit ? FShown.Subnetmask
                                                        : FShown.Gateway;
    return Text(shown);
  });
}

bool TConfigFormESP::HostNickNameEditKeyPress(QLineEdit* edit, QChar key) {
  return NickNameKey(edit, key);
}

bool TConfigFormESP::NumberEditKeyPress(QLineEdit* edit, QChar key) {
  // The minus sign is refused as a key but can still arrive by pasting, so the tests for negative
  // numbers in CheckInvalidInputs are needed.
  return ValueKey(edit, key, IsDigit(key.unicode()), [this, edit] {
    const uint32_t shown = edit == BaudRateEdit ? FShown.GetBaudRate() : FShown.GetPPIValue();
    return QString::number(shown);
  });
}

}  // namespace qv
