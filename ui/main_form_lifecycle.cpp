// The main window's life after FormCreate: LosGehts (placement, the dialogs, the device lists,
// the last function and connection), the close, FormDestroy, and the settings file's lists.
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QMargins>
#include <QMoveEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "devicelib/logger.h"
#include "ui/app_settings.h"
#include "ui/config_form_diff.h"
#include "ui/config_form_esp.h"
#include "ui/config_form_hrx.h"
#include "ui/i_uploader.h"
#include "ui/login_form.h"
#include "ui/main_form.h"
#include "ui/messages_form.h"
#include "ui/prompter.h"
#include "ui/settings_keys.h"
#include "ui/window_placement.h"
#include "usb/usb_hotplug.h"

namespace qv {
namespace {

constexpr auto kWorkerPollStep = std::chrono::milliseconds(10);
constexpr char kCloseDuringRunQuestion[] = "A run is in progress. Cancel it and close the program?";

std::string Num(int64_t v) {
  return std::to_string(v);
}

}  // namespace

// A shown window that changes to a screen of another scale factor may be given a size or a
// place in the other screen's pixels while a window manager frames it (under load the wrong
// one stuck, and the next save stored it); one that is on that screen when it shows has no
// change to make.
QPoint TMainForm::StoredPosition() {
  const int32_t l = FSettings->ReadInteger(keys::Main_Left, x());  // the file keeps this order
  const int32_t t = FSettings->ReadInteger(keys::Main_Top, y());
  return {l, t};
}

void TMainForm::ChooseStoredScreen() {
  const QPoint at = StoredPosition();
  QScreen* target = QGuiApplication::screenAt(at);
  if (target == nullptr || target == screen()) return;
  Log(FLogId, "TMainForm.ChooseStoredScreen " + target->name().toStdString());
  move(at);
}

// The start-up sequence, after the window was first shown: each step its own function, in the
// order they run.
void TMainForm::LosGehts() {
  Log(FLogId, "TMainForm.LosGehts");
  const TStartPlace place = StartPlacement();
  StartDialogs(place);
  StartDevices();
  StartFunctionAndConnection();
  StartLoginPassword();
  StartGrowth(place);

  // Last, as the function and connection clear the list. The file stays as it is.
  if (FSettings->Unreadable()) {
    AddMessage("Settings file " + FSettings->FileName() + " cannot be read: " +
                   FSettings->LastFileErrorText() + "; settings will not be saved",
               3);
  }

  Log(FLogId, "TMainForm.LosGehts END");
}

// The window at its stored place, cut to the work area of the monitor nearest to its centre.
TMainForm::TStartPlace TMainForm::StartPlacement() {
  // Qt's X11 platform may hand the window manager the size limits in the pixels of the screen
  // the window left when it goes to a screen of another scale factor; the window manager then
  // holds the fixed-width window at that width (half as wide on a screen of twice the scale).
  if (QWindow* handle = windowHandle()) {
    connect(handle, &QWindow::screenChanged, this,
            FGuard.guarded("ScreenChanged", [this] { ResendSizeLimits(); }));
  }

  // The stored position and the work area of the monitor nearest to its centre.
  const QPoint stored_at = StoredPosition();
  int32_t l = stored_at.x();
  int32_t t = stored_at.y();
  int32_t w = width();
  int32_t h = height();
  QList<QRect> areas;
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (const QScreen* s : screens) areas.push_back(s->availableGeometry());
  const int monitor = NearestMonitor(QPoint(l + w / 2, t + h / 2), areas);
  const QRect rect = monitor >= 0 ? areas[monitor] : QRect(l, t, w, h);
  Log(FLogId, "TMainForm.LosGehts Monitor " + Num(monitor) + " rect=" + RectBoundsText(rect));

  // Cut to the work area and placed there. The stored position is the frame's, and the whole
  // frame must fit: with the margins of a window manager that framed the window already (none
  // without one; one that frames it only later has the frame fitted then, FitFrameToArea).
  const QMargins margins = FrameMargins();
  const int frame_w = margins.left() + margins.right();
  const int frame_h = margins.top() + margins.bottom();
  const QRect stored(l, t, w + frame_w, h + frame_h);
  const TMainPlacement placed = PlaceMainWindow(stored, rect);
  if (placed.HeightCut) {
    Log(FLogId, "TMainForm.LosGehts  h(" + Num(stored.height()) + ") >= rect.Height(" +
                    Num(rect.height()) + ") -> h=" + Num(rect.height()) + " t=" + Num(rect.y()));
  }
  if (placed.WidthCut) {
    Log(FLogId, "TMainForm.LosGehts  w(" + Num(stored.width()) + ") >= rect.Width(" +
                    Num(rect.width()) + ") -> w=" + Num(rect.width()) + " l=" + Num(rect.x()));
  }
  if (placed.MovedIn) {
    LogWarn(FLogId, "TMainForm.LosGehts outside rect(" + RectBoundsText(stored) +
                        ") -> l=" + Num(placed.Bounds.x()) + " t=" + Num(placed.Bounds.y()));
  }
  l = placed.Bounds.x();
  t = placed.Bounds.y();
  w = placed.Bounds.width() - frame_w;
  h = placed.Bounds.height() - frame_h;
  Log(FLogId,
      "TMainForm.LosGehts SetBounds " + Num(l) + "," + Num(t) + "," + Num(w) + "," + Num(h));
  // Resized first: a resize sends the position the window knows, which may be stale.
  resize(w, h);
  PlaceFrame(QPoint(l, t));
  FFitFrame.reset();
  if (frame_w == 0 && frame_h == 0) FFitFrame = TFrameFit{rect, QRect(l, t, w, h)};
  const int monitor_ppi =
      monitor >= 0 ? qRound(screens[monitor]->logicalDotsPerInch()) : kDesignPixelsPerInch;
  Log(FLogId, "TMainForm.LosGehts Self.PixelsPerInch=" + Num(logicalDpiX()) +
                  ", mon.PixelsPerInch=" + Num(monitor_ppi));
  return {QRect(l, t, w, h), rect};
}

// The dialogs at the main window's right edge, then where they were last. From the bounds just
// set: the window may hear of its new place only later.
void TMainForm::StartDialogs(const TStartPlace& place) {
  const QRect& main_bounds = place.Bounds;
  const QRect& rect = place.Area;
  auto dialog_at = [&](QWidget* dialog, const char* name) {
    const QPoint at = PlaceDialog(main_bounds, dialog->size(), rect);
    Log(FLogId, std::string("TMainForm.LosGehts ") + name + ".SetBounds " + Num(at.x()) + "," +
                    Num(at.y()) + "," + Num(dialog->width()) + "," + Num(dialog->height()));
    dialog->move(at);
  };
  // A configuration window's write button starts a configuration run as Start does.
  auto place_config = [&](auto* form, const char* name) {
    if (form == nullptr) return;
    form->SetProfi(FProfi);
    dialog_at(form, name);
    form->LoadSettings(*FSettings);
    connect(form->WriteConfigButton(), &QPushButton::clicked, this,
            FGuard.guarded("BtnStartClick", [this] { BtnStartClick(); }));
  };
  place_config(FWindows.ConfigFormESP, "ConfigFormESP");
  place_config(FWindows.ConfigFormHRX, "ConfigFormHRX");
  if (TMessagesForm* messages = FWindows.MessagesForm) {
    messages->SetSaveDir(FDebugDir);
    dialog_at(messages, "MessagesForm");
    messages->LoadSettings(*FSettings);
  }
}

// The USB devices, without messages (the first is selected without its handler), then the LAN
// hosts and addresses.
void TMainForm::StartDevices() {
  Log(FLogId, "TMainForm.LosGehts EnumUSB");
  if (EnumUSB(false) >= 1) SetComboUsbIndex(0);
  if (!FFpga) {
    Log(FLogId, "TMainForm.LosGehts EnumLAN");
    EnumLAN();
  }
}

// The stored function and connection; the connection's handler opens and reads the devices.
void TMainForm::StartFunctionAndConnection() {
  // A stored choice the edition does not offer would run hidden: the edition's default instead.
  auto offered = [&](const auto& key, const std::string& name, int32_t fallback, auto offers) {
    int32_t value = FSettings->ReadInteger(key, fallback);
    Log(FLogId, "TMainForm.LosGehts " + name + " " + Num(value));
    if (!offers(FEdition, value)) {
      LogWarn(FLogId, "TMainForm.LosGehts " + name + " " + Num(value) +
                          " not offered by the edition -> " + Num(fallback));
      value = fallback;
    }
    return value;
  };

  // The function.
  const int32_t f =
      offered(keys::Function, "Function", DefaultFunction(FEdition),
              [](auto edition, int32_t v) { return EditionOffersFunction(edition, v); });
  if (f == ft_config) {
    RbConfig->setChecked(true);
  } else if (f == ft_fpga) {
    RbFpga->setChecked(true);
  } else if (f == ft_factory && FProfi) {
    RbFactory->setChecked(true);
  } else if (RbFirmware->isChecked()) {
    FunctionClick(RbFirmware);  // ticked already: no toggle runs the handler
  } else {
    RbFirmware->setChecked(true);
  }

  // The connection; one the edition does not offer would leave it where it cannot show.
  const int32_t c =
      offered(keys::SubFunction, "SubFunction", DefaultConnection(FEdition),
              [](auto edition, int32_t v) { return EditionOffersConnection(edition, v); });
  if (c == con_LAN) {
    RbLAN->setChecked(true);
  } else if (c == con_USB) {
    RbUSB->setChecked(true);
  } else if (RbBoth->isChecked()) {
    SelectDeviceClick(RbBoth);  // ticked already: no toggle runs the handler
  } else {
    RbBoth->setChecked(true);
  }
}

// The professional edition's login password, when the maker configured one.
void TMainForm::StartLoginPassword() {
  if (!FProfi || !FConstants.ProfiLoginPassword || FWindows.FormLogin == nullptr) return;
  if (FWindows.FormLogin->SetPassword(*FConstants.ProfiLoginPassword)) {
    const TByteArray token = FWindows.FormLogin->GetLoginToken();
    FLoginToken.assign(token.begin(), token.end());
  }
}

// The function's groups may need a taller window than the one placed: it grows now rather than
// later, and as a resize sends the position the window knew before, the place is given once
// more.
void TMainForm::StartGrowth(const TStartPlace& place) {
  if (QLayout* central = centralWidget()->layout()) central->activate();
  if (QLayout* main_layout = layout()) main_layout->activate();
  if (size() == place.Bounds.size()) return;
  const QPoint at = place.Bounds.topLeft();
  Log(FLogId, "TMainForm.LosGehts grown to " + RectBoundsText(QRect(at, size())));
  PlaceFrame(at);
  if (FFitFrame) FFitFrame->Placed.setSize(size());
}

void TMainForm::closeEvent(QCloseEvent* event) {
  FGuard.Run("FormClose", [&] {
    if (!MayCloseNow()) {
      event->ignore();
      return;
    }
    FClosePending = false;
    BeginShutDown();
    FormClose();
    event->accept();
  });
}

bool TMainForm::MayCloseNow() {
  const auto idle = [this] { return FRun.RunState() == rs_Idle && !FBusyDepth.Busy(); };
  if (idle()) return true;
  // A close put off already, or one whose question is still open, ends as that one does.
  if (FClosePending || FCloseAsking) return false;
  // A run cut short may leave the boards on different firmware: the user decides.
  if (IsRunState(FRun.RunState())) {
    bool yes = FCloseConfirmed;
    if (!yes) {
      FCloseAsking = true;
      struct TAsked {
        bool& asking;
        ~TAsked() { asking = false; }
      } asked{FCloseAsking};
      yes = FPrompter.AskYesNo(this, kCloseDuringRunQuestion, FTitle);
      yes = yes || FCloseConfirmed;  // a signal came while the question was open
    }
    Log(FLogId, std::string("TMainForm.FormClose during a run: ") + (yes ? "Yes" : "No"));
    if (!yes) return false;
    if (idle()) return true;  // it ended while the question was open
  }
  // The engine must not go while a worker runs: the close waits for the run's end, and a run
  // is cancelled where it may be (the engine says so where it may not).
  FClosePending = true;
  Log(FLogId, "TMainForm.FormClose deferred, FRunState=" + Num(FRun.RunState()));
  if (IsRunState(FRun.RunState())) FUpdater->SetCancelUpdate();
  return false;
}

// The dialogs and boxes that are open would hold the close until someone answers them: they
// are cancelled first, the topmost first, as Escape would. The close then goes as a user's
// close answered Yes; one already under way is left to run its course.
void TMainForm::CloseOnSignal(const std::string& signal_name) {
  Log(FLogId, "TMainForm.CloseOnSignal " + signal_name);
  if (!isVisible()) return;  // closed already; the program is ending
  FCloseConfirmed = true;
  std::vector<const QDialog*> cancelled;
  while (QWidget* modal = QApplication::activeModalWidget()) {
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog == nullptr || !dialog->isVisible()) break;
    if (std::find(cancelled.begin(), cancelled.end(), dialog) != cancelled.end()) break;
    cancelled.push_back(dialog);
    Log(FLogId, "TMainForm.CloseOnSignal cancel " + dialog->objectName().toStdString() + " \"" +
                    dialog->windowTitle().toStdString() + "\"");
    dialog->reject();
    if (dialog->isVisible()) dialog->hide();  // one that refuses Escape (a box without Cancel)
  }
  close();
}

void TMainForm::FormClose() {
  Log(FLogId, "TMainForm.FormClose");
  SaveSettings();
  if (FWindows.ConfigFormDiff) FWindows.ConfigFormDiff->close();
  if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->close();
  if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->close();
  if (FWindows.MessagesForm) FWindows.MessagesForm->close();
}

void TMainForm::SaveSettings() {
  Log(FLogId, "TMainForm.SaveSettings");
  TAppSettings& s = *FSettings;
  s.WriteBool(keys::Debug_Log, cmdDebugLog->isChecked());
  s.WriteBool(keys::Debug_Stream, cmdDebugStream->isChecked());
  s.WriteBool(keys::Debug_ErrorOnly, cmdDebugErrorOnly->isChecked());
  s.WriteBool(keys::LowLevelLog, cmdLowLevelLog->isChecked());
  WriteSettingsList(keys::FileCount, keys::FilePrefix, FFiles);
  WriteSettingsList(keys::HostCount, keys::HostPrefix, FHosts);
  s.WriteString(keys::Host, FHost);
  WriteSettingsList(keys::IPCount, keys::IPPrefix, FIPs);
  s.WriteString(keys::IP, FIP);
  s.WriteInteger(keys::Function, FFunction);
  s.WriteInteger(keys::SubFunction, FSubFunction);
  s.WriteInteger(keys::Main_Left, x());
  s.WriteInteger(keys::Main_Top, y());
  if (FWindows.ConfigFormESP) FWindows.ConfigFormESP->SaveSettings(s);
  if (FWindows.ConfigFormHRX) FWindows.ConfigFormHRX->SaveSettings(s);
  if (FWindows.MessagesForm) FWindows.MessagesForm->SaveSettings(s);
  if (!s.Save()) {
    LogError(FLogId,
             "TMainForm.SaveSettings failed: " + s.FileName() + ": " + s.LastFileErrorText());
  }
}

void TMainForm::ReadSettingsList(std::string_view count_key, std::string_view prefix,
                                 const std::function<void(const std::string&)>& take) {
  const int32_t n = FSettings->ReadInteger(count_key, 0);
  // The entries that stand in the file decide, not the count: a huge one costs nothing, and a
  // missing entry ends nothing.
  for (const std::string& entry : FSettings->NumberedValues(prefix, n)) {
    if (!entry.empty()) take(entry);
  }
}

void TMainForm::WriteSettingsList(std::string_view count_key, std::string_view prefix,
                                  const std::vector<std::string>& list) {
  FSettings->WriteInteger(count_key, static_cast<int32_t>(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    FSettings->WriteString(keys::NumberedKey(prefix, static_cast<int>(i)), list[i]);
  }
}

TMainForm::~TMainForm() {
  FormDestroy();
}

void TMainForm::FormDestroy() {
  Log(FLogId, "TMainForm.FormDestroy");
  BeginShutDown();
  // A check still waiting to be posted goes with the window, and no close follows it.
  FClosePending = false;
  FPostRunBusy.reset();
  Log(FLogId, "TMainForm.FormDestroy -> UnregisterHotplugCallback");
  UsbUnregister();
  FFileExts.clear();
  FFiles.clear();
  FHosts.clear();
  FIPs.clear();
  if (FUpdater) {
    // Never freed while a worker runs; each poll frees one that has ended.
    if (FUpdater->GetThreadRunning()) {
      Log(FLogId, "TMainForm.FormDestroy waiting for the workers");
      FUpdater->SetCancelUpdate();
      while (FUpdater->GetThreadRunning()) std::this_thread::sleep_for(kWorkerPollStep);
    }
    FUpdater.reset();
  }
  FSettings.reset();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FGuard.Run("FormResize", [this] {
    FitFrameToArea();
    FormResize();
  });
}

void TMainForm::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  FGuard.Run("FormMove", [this] { FitFrameToArea(); });
}

QMargins TMainForm::FrameMargins() const {
  const QRect frame = frameGeometry();
  const QRect client = geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

// A window manager frames the window after it was shown, and the start-up's placement knew no
// frame then: the first time the frame shows, it is fitted to the work area as the placement
// fits it, so that no part of it lies below (or right of) the area. From the place the start-up
// gave: the window may not have heard of its new place and size yet.
void TMainForm::FitFrameToArea() {
  if (!FFitFrame) return;
  const QMargins margins = FrameMargins();
  if (margins.isNull()) return;
  const TFrameFit fit = *FFitFrame;
  FFitFrame.reset();
  const QRect frame =
      fit.Placed.adjusted(0, 0, margins.left() + margins.right(), margins.top() + margins.bottom());
  const TMainPlacement fitted = PlaceMainWindow(frame, fit.Area);
  if (!fitted.HeightCut && !fitted.WidthCut) return;
  const QSize client(fitted.Bounds.width() - margins.left() - margins.right(),
                     fitted.Bounds.height() - margins.top() - margins.bottom());
  Log(FLogId, "TMainForm.FitFrameToArea frame " + RectBoundsText(frame) + " -> " +
                  RectBoundsText(fitted.Bounds) + " in rect=" + RectBoundsText(fit.Area));
  resize(client);
  PlaceFrame(fitted.Bounds.topLeft());
}

// The stored position is the frame's. Given as such, a window manager puts the frame there
// even when it frames the window only later, and the window learns where it really is; a plain
// move would place the client there and the next save would store its frame, higher. A place on
// another screen is moved to first: the move takes the window to that screen, and the frame
// position is then converted with its scale factor, not with the one of the screen the window
// comes from (on a screen of another scale it crept at each start). On the window's own screen
// the move is left out: its client position, sent just before the frame position, could win
// under a window manager still framing the window (the frame then stood 1,20 px too high).
void TMainForm::PlaceFrame(QPoint frame_at) {
  QWindow* handle = windowHandle();
  if (handle == nullptr) {
    move(frame_at);
    return;
  }
  QScreen* target = QGuiApplication::screenAt(frame_at);
  if (target != nullptr && target != handle->screen()) move(frame_at);
  handle->setFramePosition(frame_at);
}

// Qt hands the limits on when they change, in the pixels of the window's screen as it knows it
// then: changed and set back, they go out once more, now in the pixels of the window's screen.
void TMainForm::ResendSizeLimits() {
  QWindow* handle = windowHandle();
  if (handle == nullptr) return;
  const QSize limit = handle->maximumSize();
  if (limit.width() >= QWIDGETSIZE_MAX) return;
  handle->setMaximumSize(limit + QSize(1, 0));
  handle->setMaximumSize(limit);
}

void TMainForm::FormResize() {
  Log(FLogId, "TMainForm.FormResize Bounds=" + RectBoundsText(QRect(pos(), size())));
}

void TMainForm::UsbRegister() {
  Log(FLogId, "TMainForm.UsbRegister -> RegisterHotplugCallback");
  IUploader* engine = FUpdater.get();
  FHotplugRegistered = RegisterHotplugCallback(
      [engine](uint16_t vid, uint16_t pid) { engine->USBAttached(vid, pid); },
      [engine](uint16_t vid, uint16_t pid) { engine->USBDetached(vid, pid); });
  if (!FHotplugRegistered) LogError(FLogId, "TMainForm.UsbRegister failed");
}

void TMainForm::UsbUnregister() {
  // Returns once no callback runs: the engine they call may go afterwards.
  UnregisterHotplugCallback();
  FHotplugRegistered = false;
}

bool TMainForm::SetRunState(TUpRunState state) {
  FRun.SetRunState(state);
  if (state != rs_Idle || !FClosePending || FBusyDepth.Busy()) return false;
  PostPendingClose();
  return true;
}

void TMainForm::BusyChanged(bool busy) {
  UpdateEnabledStates();
  if (!busy && FRun.RunState() == rs_Idle && FClosePending) PostPendingClose();
}

void TMainForm::PostPendingClose() {
  Log(FLogId, "TMainForm.FormClose pending -> close");
  FClosePending = false;
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void TMainForm::BeginShutDown() {
  {
    std::lock_guard lock(FConfirmMutex);
    FShuttingDown.store(true);
  }
  FConfirmDone.notify_all();
}

}  // namespace qv
