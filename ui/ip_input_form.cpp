/*
 * Asks for the address of a remote device in a modal dialog and turns the text into an IPv4
 * address. Keys reach RemoteIPKeyPress through a TKeyFilter, and text that arrives without a key
 * passes the validator; both follow TypedAsIs and Replacement. Enter and the Ok button run
 * CheckRemoteIP, which leaves its results in FDeviceIP, FDeviceHost and FErrorText, and the dialog
 * closes with mrOk only when it returned true. FOldInput keeps the last accepted text for a
 * cancel, so SetIpInput belongs before ShowModal.
 */
#include "ui/ip_input_form.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "lan/ns_lookup.h"
#include "ui/key_input.h"
#include "ui/prompter.h"
#include "ui/select_ip_form.h"
#include "ui/settings_keys.h"

namespace qv {
namespace {

bool IsAsciiLetter(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Backspace counts as typed because the edit must receive it to erase; code that handles pasted
// text has to sort it out first.
bool TypedAsIs(char16_t c) {
  return c == kKeyBackspace || c == '-' || c == '.' || (c >= '0' && c <= '9') || IsAsciiLetter(c);
}

std::optional<QChar> Replacement(char16_t c) {
  if (c == ',') return QChar('.');
  if (c == '_') return QChar('-');
  return std::nullopt;
}

// Digits and dots fail here, so "10.0.0", which is no full IPv4 address, ends as "invalid IP"
// without a lookup. Empty text would pass, but CheckRemoteIP has returned by then.
bool IsHostNameText(const std::string& text) {
  for (char c : text) {
    if (!IsAsciiLetter(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// A refused character as it goes into the log: control characters by their code.
std::string CharacterText(QChar c) {
  if (c.unicode() < 0x20 || c.unicode() == 0x7F) return "#" + std::to_string(c.unicode());
  return QString(c).toStdString();
}

// Text that reaches the edit without a key (the context menu's paste, a drop) follows the key
// rules too; refused characters are left out.
class TRemoteIPValidator : public QValidator {
 public:
  using QValidator::QValidator;
  // Returns Acceptable for whatever came in, because it has already rewritten the text; Invalid
  // would make the edit refuse a whole paste for one bad character.
  State validate(QString& input, int& pos) const override {
    QString out;
    int out_pos = 0;
    for (int i = 0; i < input.size(); ++i) {
      const char16_t c = input.at(i).unicode();
      std::optional<QChar> keep;
      if (c != kKeyBackspace && TypedAsIs(c)) keep = QChar(c);
      if (!keep) keep = Replacement(c);
      if (keep) out += *keep;
      // The cursor keeps its place among the kept characters: "a b" with the cursor at 2 becomes
      // "ab" with the cursor at 1.
      if (i < pos) out_pos = static_cast<int>(out.size());
    }
    input = out;
    pos = out_pos;
    return Acceptable;
  }
};

}  // namespace

TFormIpInput::TFormIpInput(IPrompter& prompter, TFormSelectIPFromHost& select,
                           TNsLookupFunction lookup, QWidget* parent)
    : TModalDialog("FormIpInput", "TFormIpInput", prompter, parent),
      FSelect(select),
      FLookup(std::move(lookup)) {
  setWindowTitle("Connect to Remote Device");
  auto* label = Control<QLabel>("LabelRemoteIP", "Device IP or ZRV2 host name:");
  RemoteIP = Control<QLineEdit>("RemoteIP");
  RemoteIP->setValidator(new TRemoteIPValidator(RemoteIP));
  LabelRemoteIPError = Control<QLabel>("LabelRemoteIPError");
  btn_ok = Control<QPushButton>("btn_ok", "Ok");
  btn_cancel = Control<QPushButton>("btn_cancel", "Cancel");

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(RemoteIP);
  layout->addWidget(LabelRemoteIPError);
  layout->addLayout(ButtonRow(btn_ok, btn_cancel));
  FitTitle();

  new TKeyFilter(RemoteIP, FGuard, "RemoteIPKeyPress",
                 [this](QChar key) { return RemoteIPKeyPress(key); });
  connect(btn_ok, &QPushButton::clicked, this,
          FGuard.guarded("btn_okClick", [this] { btn_okClick(); }));
  connect(btn_cancel, &QPushButton::clicked, this,
          FGuard.guarded("btn_cancelClick", [this] { btn_cancelClick(); }));
}

void TFormIpInput::SetIpInput(const std::string& text) {
  Log(FLogId, "TFormIpInput.SetIpInput " + text);
  RemoteIP->setText(QString::fromStdString(text));
  FOldInput = text;
}

// Tries the text as an IPv4 address first, then as a host name. The results are cleared at the
// start, so a failed check leaves no address of an earlier one.
bool TFormIpInput::CheckRemoteIP(const std::string& text) {
  const std::string prefix = "TFormIpInput.CheckRemoteIP " + text;
  Log(FLogId, prefix);
  FDeviceHost.clear();
  FDeviceIP.clear();
  FErrorText.clear();

  auto check = [&]() -> bool {
    // Empty input fails without an error text; the label is just cleared.
    if (text.empty()) return false;
    if (IsValidIPv4(text)) {
      // As ping, the connection and the board read it alike.
      FDeviceIP = CanonicalIPv4(text);
      return true;
    }
    if (!IsHostNameText(text)) {
      FErrorText = "invalid IP";
      return false;
    }
    std::optional<std::vector<std::string>> ips;
    std::string error;
    // A host stored under a settings key's name would overwrite that setting.
    if (keys::IsMainFileKey(text)) {
      // Leaves ips unset, so a reserved name takes the same failure path as a failed lookup.
      error = "reserved host name";
    } else {
      ips = FLookup(text, error, kNsLookupDeadlineMs);
    }
    if (!ips) {
      RemoteIP->setFocus();
      LogError(FLogId, prefix + " failed: " + error);
      FErrorText = error;
      return false;
    }
    if (ips->size() == 1) {
      FDeviceIP = ips->front();
      FDeviceHost = text;
      Log(FLogId, prefix + " -> " + FDeviceIP);
      return true;
    }
    // FDeviceHost stays empty on this path, so the caller gets a bare address. FormCreate of the
    // main window likewise drops known hosts without a single address.
    FSelect.SetHostName(text);
    FSelect.SetIPs(*ips);
    // An OK without a selected address counts as no choice.
    const std::string picked = FSelect.ShowModal() == mrOk ? FSelect.GetSelectedIP() : "";
    if (picked.empty()) {
      RemoteIP->setFocus();
      LogError(FLogId, prefix + " IP not selected");
      FErrorText = "IP not selected";
      return false;
    }
    FDeviceIP = picked;
    Log(FLogId, prefix + " -> " + FDeviceIP);
    return true;
  };
  const bool ok = check();
  // Cleared on success too, so a closed error does not show again at the next opening.
  LabelRemoteIPError->setText(QString::fromStdString(FErrorText));
  return ok;
}

// Red marks text edited since it was last accepted or restored; the normal colour comes from the
// dialog's palette.
void TFormIpInput::SetInputColor(bool changed) {
  QPalette p = RemoteIP->palette();
  p.setColor(QPalette::Text, changed ? QColor(Qt::red) : palette().color(QPalette::Text));
  RemoteIP->setPalette(p);
}

std::optional<QChar> TFormIpInput::AcceptedCharacter(QChar key) {
  if (TypedAsIs(key.unicode())) return key;
  if (auto replaced = Replacement(key.unicode())) return replaced;
  RefuseCharacter(key);
  return std::nullopt;
}

void TFormIpInput::RefuseCharacter(QChar key) {
  LogError(FLogId, "RemoteIPKeyPress: ungültiges Zeichen=" + CharacterText(key));
  Prompter().Beep();
}

void TFormIpInput::PasteFollowingKeyRules() {
  QString accepted;
  for (QChar c : QGuiApplication::clipboard()->text()) {
    // Only typing erases: a backspace in pasted text is refused like any control character.
    if (c.unicode() == kKeyBackspace) {
      RefuseCharacter(c);
    } else if (const auto kept = AcceptedCharacter(c)) {
      accepted += *kept;
    }
  }
  // insert() replaces the selection, so calling it with nothing accepted would erase the selected
  // text.
  if (!accepted.isEmpty()) RemoteIP->insert(accepted);
}

// The colour changes before the key is judged, so a refused key turns the text red too; Escape and
// a successful Enter set it back.
bool TFormIpInput::RemoteIPKeyPress(QChar key) {
  SetInputColor(true);
  switch (key.unicode()) {
    case kKeyEscape:
      RemoteIP->setText(QString::fromStdString(FOldInput));
      SetInputColor(false);
      return false;  // the dialog closes as cancelled
    case kKeyEnter: {
      const std::string text = RemoteIP->text().toStdString();
      if (CheckRemoteIP(text)) {
        SetInputColor(false);
        Log(FLogId,
            "RemoteIPKeyPress.Enter: FDeviceHost=" + FDeviceHost + " FDeviceIP=" + FDeviceIP);
        FOldInput = text;
        done(mrOk);
      } else {
        Prompter().Beep();
        LogError(FLogId, "RemoteIPKeyPress.Enter: ungültigeEingabe=" + text);
      }
      return true;  // checked once: the default button must not check again
    }
    case kKeyPaste:
      PasteFollowingKeyRules();
      return true;
    default:
      break;
  }
  const std::optional<QChar> kept = AcceptedCharacter(key);
  if (!kept) return true;
  // An unchanged character is left to the edit to type. A replaced one is inserted here and the
  // key dropped, or ',' would appear as well as '.'.
  if (*kept == key) return false;
  RemoteIP->insert(QString(*kept));
  return true;
}

void TFormIpInput::btn_okClick() {
  const std::string text = RemoteIP->text().toStdString();
  if (!CheckRemoteIP(text)) return;  // stays open
  FOldInput = text;
  done(mrOk);
}

void TFormIpInput::btn_cancelClick() {
  RemoteIP->setText(QString::fromStdString(FOldInput));
  reject();
}

// Escape reaches this through QDialog also when the focus is on a button, where RemoteIPKeyPress
// does not see the key.
void TFormIpInput::reject() {
  RemoteIP->setText(QString::fromStdString(FOldInput));
  SetInputColor(false);
  TModalDialog::reject();
}

}  // namespace qv
