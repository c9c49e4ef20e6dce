// Requests on the board's command port: the frame builders, the answers, CONNECT, DISCONN,
// CMD and the writing of device commands.
#include <fmt/format.h>

#include <charconv>

#include "devicelib/byte_order.h"
#include "devicelib/device_commands.h"
#include "devicelib/ipv4.h"
#include "devicelib/logger.h"
#include "devicelib/text_utils.h"
#include "devicelib/tick.h"
#include "lan/network_device.h"

namespace qv {
namespace {

// The longest answer CONNECT takes, its line end included. One byte more is kept of what
// arrives in its window, to tell a longer answer from a full one; the rest is read and dropped.
constexpr size_t kMaxConnectAnswerBytes = 256;
// The "ab" answer with the users table: "ab", CR LF and four 4-byte slots.
constexpr size_t kAbWithTableBytes = 20;
// Limits the display text of a command in ServerCmdRequest. Only log and error texts get shorter;
// the frame goes out whole.
constexpr size_t kCmdDisplayChars = 40;
// Commands longer than this show only their first bytes in an error text.
constexpr size_t kCmdErrorBytes = 10;

}  // namespace

// ---- Answers ---------------------------------------------------------------------------------

QV_Result LanAnswerResult(TLanRequestKind kind, std::string_view answer) {
  // The match is exact, so "ok" followed by anything else counts as a refusal.
  if (answer == "ok") return QV_No_Err;
  // RequestRoundTrip empties the text on a time-out, so an empty answer stands for no answer in
  // time.
  if (answer.empty()) return QV_Err_RequestTimeout;
  const bool fe = answer.starts_with("fe");
  // The same answer can mean different things: "bu" asks for a repeat after CMD or a block start
  // but is a refusal after CONNECT, DISCONN and TRYBABY. The "fe" test looks only at the
  // beginning, so further characters may follow.
  switch (kind) {
    case TLanRequestKind::Connect:
      if (answer == "sv") return QV_Err_AlreadyConnected;
      if (answer == "ta" || fe) return QV_Err_RepeatRequest;
      if (answer == "ab") return QV_TooManyUser;
      return QV_Err_RequestDenied;
    case TLanRequestKind::Disconnect:
    case TLanRequestKind::Try:
      return fe ? QV_Err_RepeatRequest : QV_Err_RequestDenied;
    case TLanRequestKind::Cmd:
    case TLanRequestKind::BlockStart:
      return (fe || answer == "bu") ? QV_Err_RepeatRequest : QV_Err_RequestDenied;
    case TLanRequestKind::BlockStop:
      return QV_Err_RequestDenied;
  }
  // Reached only by a value outside the listed kinds; it gives the function a result in that case
  // too.
  return QV_Err_RequestDenied;
}

// ---- Logging -----------------------------------------------------------------------------------

void TQV_NetworkDevice::LogLine(std::string_view text) const {
  Log(LoggerID(), FLogName + std::string(text));
}

void TQV_NetworkDevice::LogErrorLine(std::string_view text) const {
  LogError(LoggerID(), FLogName + std::string(text));
}

void TQV_NetworkDevice::LogStream(std::string_view text) const {
  Log(StreamLoggerId(LoggerID()), text);
}

// ---- Frame builders --------------------------------------------------------------------------

std::string TQV_NetworkDevice::UserCharFor(uint8_t user_id) const {
  // Users 1 to 4 become the characters '0' to '3', so user 3 gives "2". Any other ID gives a
  // space, which keeps the field one character wide.
  if (user_id >= 1 && user_id <= 4) return std::string(1, static_cast<char>('0' + user_id - 1));
  return " ";
}

// Builds the address bytes, a colon and the port with its high byte first: port 5000 is 0x1388 and
// becomes the bytes 0x13 and 0x88. The result is empty while the own address is unknown.
std::string TQV_NetworkDevice::ReplyEndpoint(uint16_t port) const {
  std::string ip_bytes;
  {
    std::lock_guard lock(FStringLock);
    ip_bytes = FServerIPBytes;
  }
  if (ip_bytes.empty()) return {};
  return ip_bytes + ':' + static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
}

// Builds keyword, user character, reply endpoint and line end. The display form shows the binary
// endpoint as hex and leaves out the line end. Building a DISCONN also uses up FMissingDisconnect,
// so calling it has an effect beyond the two strings.
void TQV_NetworkDevice::BuildRequest(std::string_view keyword, std::string& bytes,
                                     std::string& display) {
  uint8_t user = GetCFUserID();
  uint16_t port = FServerPort.load();
  if (keyword == "CONNECT") {
    // FConnectUserID holds the slot wanted after a recovery; 255 means none, and the configured
    // UserID() is used instead.
    user = FConnectUserID.load();
    if (user == 255) user = UserID();
  } else if (keyword == "DISCONN") {
    // A DISCONN that repeats an older connection's end names that connection's user and port:
    // the device's own user ID was forgotten when it opened again.
    std::lock_guard lock(FStringLock);
    // The last four characters are the old port in hex: "1388" gives 5000. Unless all four are hex
    // digits, the current server port stays.
    if (FMissingDisconnect.size() >= 4) {
      const std::string_view hex =
          std::string_view(FMissingDisconnect).substr(FMissingDisconnect.size() - 4);
      uint16_t old_port = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), old_port, 16);
      if (ec == std::errc() && end == hex.data() + hex.size()) port = old_port;
    }
    if (const uint8_t old_user = MissingDisconnectUser(FMissingDisconnect); old_user != 255) {
      user = old_user;
    }
    // The note serves for one DISCONN; the next one names the current user and port again.
    FMissingDisconnect.clear();
  }
  const std::string user_char = UserCharFor(user);
  const std::string endpoint = ReplyEndpoint(port);
  bytes = std::string(keyword) + user_char + endpoint + "\r\n";
  display = std::string(keyword) + user_char + BytesToHex(endpoint);
}

void TQV_NetworkDevice::BuildCmdRequest(std::string_view command, std::string& bytes,
                                        std::string& display) {
  // A length byte takes the place of a line end, so the command itself may contain any byte
  // values. The display form passes through CmdToLogText, the frame carries the raw command.
  const std::string endpoint = ReplyEndpoint(FServerPort.load());
  // One byte holds sizes up to 255; 256 would wrap to 0. SendServerCmd therefore checks the size
  // against kMaxCmdLength before it gets here.
  const char length = static_cast<char>(command.size() & 0xFF);
  bytes = "CMD.... " + endpoint + ' ' + length;
  bytes.append(command);
  display = "CMD.... " + BytesToHex(endpoint) + ' ' + BytesToHex(std::string_view(&length, 1)) +
            CmdToLogText(command);
}

void TQV_NetworkDevice::BuildBlockRequest(uint32_t length, uint32_t address, bool encrypted,
                                          std::string& bytes, std::string& display) {
  // The keyword alone tells the board whether the block is encrypted. Length and address follow
  // the endpoint as binary fields without a line end, while the display form prints them as
  // decimal numbers.
  const std::string keyword = encrypted ? "BLO.... " : "BLK.... ";
  const std::string endpoint = ReplyEndpoint(FServerPort.load());
  bytes = keyword + endpoint + ' ' + LE32Bytes(length) + LE32Bytes(address);
  display = fmt::format("{}{} {} {}", keyword, BytesToHex(endpoint), length, address);
}

// ---- Shared chunks ---------------------------------------------------------------------------

std::unique_ptr<TTcpClient> TQV_NetworkDevice::NewClient() const {
  // The client is only configured here, not connected. It keeps the time-outs of this moment, so
  // changed timings reach only clients created later.
  const TQV_LanTimings t = Timings();
  auto client = std::make_unique<TTcpClient>(FIPAddress, FPort);
  client->SetConnectTimeoutMs(t.ConnectTimeoutMs);
  client->SetSendTimeoutMs(t.SendTimeoutMs);
  return client;
}

// Normally the disconnected object is kept for the next request. It is freed only when it still
// reports being connected, since SendServerCmd would take that for a running request. A null
// client is accepted.
void TQV_NetworkDevice::FreeClient(std::unique_ptr<TTcpClient>& client, const char* op) {
  if (!client) return;
  client->Disconnect();
  if (client->Connected()) {
    LogLine(fmt::format("{} NOT disconnected -> free client", op));
    client.reset();
  }
}

// Sends the frame, reads one answer line and lets evaluate judge it. The callback also runs on a
// time-out, with an empty text, but not when the connection closed or failed; callers handle those
// two through the returned value. The frame is wiped in the process, so each attempt needs a newly
// built request.
TQV_NetworkDevice::TLanAnswer TQV_NetworkDevice::RequestRoundTrip(
    TTcpConnection& client, TLanRequest& request,
    const std::function<void(const std::string& answer)>& evaluate) {
  TLanAnswer a;
  TIoResult r = client.WriteAll(request.Frame);
  // A login's frame carries the password.
  WipeBytes(request.Frame);
  // After a failed write the read is skipped, and the switch below reports the write's own status.
  if (r.ok()) {
    LogLine(request.WithTicks
                ? fmt::format("{} {} -> Warte auf Antwort, ticks={}", request.Op, request.Display,
                              GetTickMs())
                : fmt::format("{} {} -> Warte auf Antwort", request.Op, request.Display));
    r = client.ReadLine(a.Text, Timings().AnswerTimeoutMs);
  }
  a.Errno = r.Errno;
  a.Message = r.Message;
  switch (r.Status) {
    case TIoStatus::Ok:
      a.End = TAnswerEnd::Answer;
      break;
    case TIoStatus::TimedOut:
      a.End = TAnswerEnd::TimedOut;
      // Part of a line may have arrived before the time-out; it must not be judged as an answer.
      a.Text.clear();
      break;
    case TIoStatus::Closed:
      a.End = TAnswerEnd::Closed;
      return a;
    case TIoStatus::Failed:
      a.End = TAnswerEnd::Failed;
      return a;
  }
  LogLine(request.WithTicks ? fmt::format("{} Antwort={} ticks={}", request.Op, a.Text, GetTickMs())
                            : fmt::format("{} Antwort={}", request.Op, a.Text));
  evaluate(a.Text);
  // A late answer must not be left on this connection, where a later request could take it for its
  // own.
  if (a.End == TAnswerEnd::TimedOut) {
    LogLine(std::string(request.Op) + " DisconnectSocket");
    client.Shutdown();
  }
  return a;
}

std::string TQV_NetworkDevice::ConnectErrorText(const TIoResult& r) {
  // An Errno of 0 means that there is no system error to translate, so the message itself is used,
  // with its line breaks replaced.
  return r.Errno != 0 ? SocketError(r.Errno, r.Message) : ReplaceCRLF(r.Message, ' ');
}

std::string TQV_NetworkDevice::CommandErrorText(std::string_view command) const {
  const std::string shown = CmdToLogText(command);
  // What the log text shortens (a login, hidden parameters) is shown only as far as that.
  if (shown.size() != command.size() * 2) return shown;
  // Plain hex has two characters per byte, so a 12-byte command shows its first 10 bytes as 20
  // characters followed by "...".
  if (command.size() > kCmdErrorBytes) return shown.substr(0, kCmdErrorBytes * 2) + "...";
  return shown;
}

// Waits out what is left of the delay that an earlier command or chunk has set. The as_error flag
// chooses only the log; it changes nothing about the wait.
void TQV_NetworkDevice::WaitCommandDelay(const char* op, bool as_error) {
  const int32_t delay = GetDelayNextCmdMs();
  if (delay <= 0) return;
  if (delay == 1 && PeerType() == QV_Peer_ESP) {
    // Less than a millisecond is left: it is waited out, not cut short.
    SleepMs(1);
    SetDelayNextCmdMs(0);
    return;
  }
  const std::string line = fmt::format("{}: delay cmd [ms] {}", op, delay);
  as_error ? LogErrorLine(line) : LogLine(line);
  WaitDelayNextCmd();
}

// ---- CONNECT ---------------------------------------------------------------------------------

bool TQV_NetworkDevice::StartData() {
  // Logs this program on at the board. It reads within a time window rather than through
  // RequestRoundTrip, because the "ab" answer can carry a binary users table behind its line end.
  const TQV_LanTimings t = Timings();
  if (!DeviceManagementConnection) DeviceManagementConnection = NewClient();
  TTcpClient& client = *DeviceManagementConnection;
  // The management client is about to carry CONNECT, so a block transfer on it can no longer be
  // continued.
  FBlockOpen = false;
  LogLine(fmt::format(".StartData: Peer={}:{}", client.Host(), client.Port()));
  TIoResult r = client.Connect();
  if (!r.ok()) {
    const std::string text = ConnectErrorText(r);
    SetLastError(QV_Err_ConnectFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".StartData.Connect failed: " + text);
    DeviceManagementConnection.reset();
    return false;
  }
  // The board connects back to the address from which it sees this connection.
  ServerIP(client.LocalAddress().Ip);

  std::string frame;
  std::string display;
  // Has to come after the ServerIP call above, because the reply endpoint in the frame is built
  // from that stored address.
  BuildRequest("CONNECT", frame, display);
  LogStream("{" + display + "}");
  std::string received;
  r = client.WriteAll(frame);
  if (r.ok()) {
    r = client.ReceiveWithin(received, t.ConnectAnswerWindowMs, kMaxConnectAnswerBytes + 1);
  }

  bool ok = false;
  size_t crlf = received.find("\r\n");
  // The line end counts towards the limit: found at position 254 it ends at byte 256 and is
  // accepted, at 255 it would end at 257 and is treated as missing.
  if (crlf != std::string::npos && crlf + 2 > kMaxConnectAnswerBytes) crlf = std::string::npos;
  // No line end within the limit, and more came: the board did answer, at too great a length.
  const bool too_long = crlf == std::string::npos && received.size() > kMaxConnectAnswerBytes;
  // A board that closes right after its answer still answered.
  if (r.ok() || (r.Status == TIoStatus::Closed && (crlf != std::string::npos || too_long))) {
    // Text without a line end is not an answer. Unless it was too long, it becomes an empty string
    // and is reported as a time-out.
    const std::string answer = crlf == std::string::npos ? std::string() : received.substr(0, crlf);
    const std::string shown = too_long ? received.substr(0, kMaxConnectAnswerBytes) : answer;
    LogLine(".StartData Antwort=" + shown);
    LogStream("-> " + shown);
    const QV_Result result =
        too_long ? QV_Err_RequestDenied : LanAnswerResult(TLanRequestKind::Connect, answer);
    std::string text;
    switch (result) {
      case QV_No_Err:
        LogLine(".StartData successful");
        // The silence measured by ReceiveTimeExceeded starts at the accepted CONNECT, with no
        // forced time-out carried over from before.
        FReceiveTimeForced.store(false);
        FLastReceiveTime.store(GetTickMs());
        ok = true;
        break;
      case QV_Err_RequestTimeout:
        text = "CONNECT-Request timed out";
        break;
      case QV_Err_AlreadyConnected:
        text = "Already connected";
        LogErrorLine(".StartData failed: already connected");
        // Makes a later StopData send DISCONN even though there is no data connection.
        DeviceDisconnectNeccessary.store(true);
        break;
      case QV_Err_RepeatRequest:
        text = "Please repeat CONNECT-Request(" + answer + ")";
        break;
      case QV_TooManyUser: {
        // "CONNECT" has seven letters, so index 7 is the user character that BuildRequest put in:
        // '0' to '3', or a space when no particular user was asked for.
        const char user_char = frame[7];
        std::string candidate;
        if (!NetMissingDisconnects().Empty() && user_char >= '0' && user_char <= '3') {
          const auto taken =
              NetMissingDisconnects().TakeUser(static_cast<uint8_t>(user_char - '0' + 1));
          // If several entries were taken for this user, the last one becomes the candidate.
          for (const std::string& e : taken.Taken) {
            LogLine(".StartData found misssing disconnect " + e);
            candidate = e;
          }
          for (const auto& [index, e] : taken.Remaining) {
            LogLine(fmt::format(".StartData missing {} passt nicht: {}", index, e));
          }
        }
        const std::string reason = UserID() == 255
                                       ? std::string("Too many users")
                                       : fmt::format("UserID {} already in use", UserID());
        LogLine(".StartData response ab -> " + reason);
        text = fmt::format("CONNECT-Request to {} failed: {}", FDeviceAddress, reason);
        // Only an answer of exactly 20 bytes has the full table. It starts at offset 4, behind
        // "ab" and the line end, and takes 16 bytes.
        if (received.size() == kAbWithTableBytes) {
          const std::string table = received.substr(4, 16);
          SetUserConnected(table);
          text += ". " + UsersText();
          // Character '2' gives k = 2 and the address at table bytes 8 to 11. A space lies below
          // '0', so the difference wraps to a huge value and fails the k < 4 test. The slot is
          // claimed only if its address is this program's own and a missing disconnect was noted
          // for that user.
          const size_t k = static_cast<size_t>(user_char - '0');
          if (!candidate.empty() && k < 4 &&
              IPBytesToStr(std::string_view(table).substr(4 * k, 4)) == ServerIPText()) {
            // This program's own older connection still holds the slot: free it first.
            DeviceDisconnectNeccessary.store(true);
            {
              // The next DISCONN takes its user and port from this entry; see BuildRequest.
              std::lock_guard lock(FStringLock);
              FMissingDisconnect = candidate;
            }
            LogLine(".StartData Abmeldung zu missingDisconnect=" + candidate + " wiederholen");
          }
        }
        break;
      }
      default:
        text = fmt::format("CONNECT-Request to {} failed: {}", FDeviceAddress,
                           too_long ? std::string("answer too long") : answer);
        break;
    }
    if (!ok) {
      SetLastError(result, text);
      // The already-connected case has written its log line above.
      if (result != QV_Err_AlreadyConnected) LogErrorLine(".StartData " + text);
    }
  } else if (r.Status == TIoStatus::Closed) {
    const std::string text = "CONNECT-Request failed: TCP-connection closed";
    SetLastError(QV_Err_RequestFailed, text);
    LogErrorLine(".StartData failed: " + text);
  } else {
    const std::string text = ReplaceCRLF(r.Message, ' ');
    SetLastError(QV_Err_RequestFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".CONNECT-Request failed: " + text);
  }
  // The command connection has done its work whatever the answer was: measurement data come over
  // the connection that the board opens itself.
  FreeClient(DeviceManagementConnection, ".StartData");
  return ok;
}

// ---- DISCONN ---------------------------------------------------------------------------------

bool TQV_NetworkDevice::StopData() {
  return StopDataWith(TStopDataClient::Owner);
}

// Sends DISCONN if one is due or a data connection still stands; otherwise there is nothing to do
// and the result is true. The management client is used only for the owner, outside the server
// thread and while it is not connected. All other cases get a temporary client.
bool TQV_NetworkDevice::StopDataWith(TStopDataClient which) {
  if (!DeviceDisconnectNeccessary.load() && !DataConnectionConnected()) return true;

  // The owner's client may be held by a block transfer; other threads never touch it.
  std::unique_ptr<TTcpClient> temporary;
  if (which == TStopDataClient::Owner && !OnServerThread()) {
    if (!DeviceManagementConnection) DeviceManagementConnection = NewClient();
    if (DeviceManagementConnection->Connected()) temporary = NewClient();
  } else {
    temporary = NewClient();
  }
  if (temporary) LogLine(".StopData temporären Client erzeugt");
  TTcpClient& client = temporary ? *temporary : *DeviceManagementConnection;
  // Using the management client ends a block transfer on it. With a temporary client FBlockOpen
  // stays, so the transfer can go on.
  if (!temporary) FBlockOpen = false;

  LogLine(fmt::format(".StopData: Peer={}:{}", client.Host(), client.Port()));
  TIoResult r = client.Connect();
  if (!r.ok()) {
    const std::string text = ConnectErrorText(r);
    SetLastError(QV_Err_ConnectFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".StopData.Connect failed: " + text);
    if (temporary) {
      LogLine(".StopData temporären Client freigeben");
    } else {
      DeviceManagementConnection.reset();
    }
    // DeviceDisconnectNeccessary is still set here, because the board was not reached, so a later
    // call tries again.
    return false;
  }

  TLanRequest request(".StopData");
  BuildRequest("DISCONN", request.Frame, request.Display);
  LogStream("{" + request.Display + "}");
  // Set before the request goes out, since the board may drop the data connection before its
  // answer has been read. It is taken back when the request times out, is refused or fails.
  FDisconnectRequested.store(true);
  QV_Result result = QV_No_Err;
  std::string text;
  const TLanAnswer a = RequestRoundTrip(client, request, [&](const std::string& answer) {
    LogStream("-> " + answer);
    result = LanAnswerResult(TLanRequestKind::Disconnect, answer);
    switch (result) {
      case QV_No_Err:
        LogLine(".StopData successful");
        return;
      case QV_Err_RepeatRequest:
        text = "repeat DISCONN-Request(" + answer + ")";
        break;
      case QV_Err_RequestTimeout:
        text = "Request " + request.Display + " timed out";
        FDisconnectRequested.store(false);
        break;
      default:
        text = "Request " + request.Display + " failed: " + answer;
        FDisconnectRequested.store(false);
        break;
    }
    SetLastError(result, text);
    LogErrorLine(".StopData " + text);
  });
  if (!a.Came()) {
    result = QV_Err_RequestFailed;
    text = a.End == TAnswerEnd::Closed
               ? std::string("DISCONN-Request failed: TCP connection closed")
               : ReplaceCRLF(a.Message, ' ');
    SetLastError(result, static_cast<uint32_t>(a.Errno), text);
    LogErrorLine(".StopData failed: " + text);
    FDisconnectRequested.store(false);
  }
  // The board was reached: only a repeat answer keeps the disconnect due.
  if (result != QV_Err_RepeatRequest) DeviceDisconnectNeccessary.store(false);

  if (temporary) {
    temporary->Disconnect();
    LogLine(".StopData temporären Client freigeben");
  } else {
    FreeClient(DeviceManagementConnection, ".StopData");
  }
  // A time-out or a refusal returns false although the disconnect is no longer due.
  return result == QV_No_Err;
}

// ---- CMD -------------------------------------------------------------------------------------

bool TQV_NetworkDevice::SendServerCmd(const std::string& command) {
  // The order is: check the command, wait out the delay, make sure the client is free, note an NVS
  // read, send, then set up what follows an accepted command. True means that the board answered
  // "ok".
  if (!ServerCmdMayGo(command)) return false;
  WaitCommandDelay(".SendServerCommand", false);

  if (!DeviceManagementConnection) DeviceManagementConnection = NewClient();
  // The error is QV_Err_RepeatRequest so that DeviceWrite tries again after its repeat delay
  // instead of giving up.
  if (DeviceManagementConnection->Connected()) {
    // A block transfer or an earlier request holds the connection: leave it alone.
    SetLastError(QV_Err_RepeatRequest, "Previous Request is running");
    return false;
  }

  FBlockOpen = false;
  const bool esp = PeerType() == QV_Peer_ESP;
  const TCmdResponseType noted = CmdResponse();
  bool nvs_repeat = false;
  // NoteNVSRead and the awaited kind come before the request, because the data can arrive as soon
  // as the board has the command. Both are undone below if the request fails.
  if (esp && AwaitedAnswer(command, ZRVReportHeader()).Kind == crt_readNVS) {
    nvs_repeat = NoteNVSRead(command, noted == crt_readNVS);
    SetCmdResponse(crt_readNVS);
    LogLine(".SendServerCmd: IsReadNVSCmd -> wait CmdResponse=" + CmdTypeToText(CmdResponse()));
  }
  const bool ok = ServerCmdRequest(command);
  if (!ok) {
    SetCmdResponse(noted);
    if (nvs_repeat) UnnoteNVSRepeat(command);
  }
  // ServerCmdRequest may already have dropped the client after a failed connect; FreeClient
  // accepts that.
  FreeClient(DeviceManagementConnection, ".SendServerCmd");
  if (!ok) return false;

  DelayAfterServerCmd(command);
  if (esp) AwaitAnswerToServerCmd(command);
  return true;
}

bool TQV_NetworkDevice::ServerCmdMayGo(const std::string& command) {
  if (command.size() > kMaxCmdLength) {
    const std::string text = fmt::format("CMD too long ({})", command.size());
    SetLastError(QV_Err_BadFormat, text);
    LogErrorLine(".SendServerCmd failed: " + text);
    return false;
  }
  // A failed connect or a time-out in ServerCmdRequest asks for this ping. Until a ping succeeds,
  // each command is stopped here before it tries to connect.
  if (FPingNeeded.load()) {
    if (!CheckIP(FIPAddress)) {
      std::string text = "No connection to network device " + FIPAddress;
      if (const std::string ping = PingErrorText(); !ping.empty()) text += ": " + ping;
      SetLastError(QV_Err_ConnectFailed, text);
      LogErrorLine(".SendServerCmd failed " + FDeviceAddress);
      return false;
    }
    FPingNeeded.store(false);
  }
  return true;
}

bool TQV_NetworkDevice::ServerCmdRequest(const std::string& command) {
  // SendServerCmd has made sure that the client exists and is not connected.
  TTcpClient& client = *DeviceManagementConnection;
  LogLine(fmt::format(".SendServerCmd: Peer={}:{}", client.Host(), client.Port()));
  if (const TIoResult r = client.Connect(); !r.ok()) {
    const char length = static_cast<char>(command.size() & 0xFF);
    const std::string log_command =
        BytesToHex(std::string_view(&length, 1)) + CmdToLogText(command);
    const std::string text =
        "Command (" + CommandErrorText(command) + ") failed: " + ReplaceCRLF(r.Message, ' ');
    SetLastError(QV_Err_ConnectFailed, static_cast<uint32_t>(r.Errno), text);
    LogErrorLine(".SendServerCmd.Connect (" + log_command + ") failed: " + text);
    FPingNeeded.store(true);
    // This destroys the object that the local reference names, so nothing may use client after it.
    DeviceManagementConnection.reset();
    return false;
  }

  TLanRequest request(".SendServerCmd");
  BuildCmdRequest(command, request.Frame, request.Display);
  if (request.Display.size() > kCmdDisplayChars) request.Display.resize(kCmdDisplayChars);
  bool ok = false;
  const TLanAnswer a = RequestRoundTrip(client, request, [&](const std::string& answer) {
    LogStream("{" + CmdToLogText(command) + "} -> " + answer);
    const QV_Result result = LanAnswerResult(TLanRequestKind::Cmd, answer);
    std::string text;
    switch (result) {
      case QV_No_Err:
        ClearLastError();
        ok = true;
        return;
      // The board took the connection but did not answer, so the next command must first find it
      // by ping.
      case QV_Err_RequestTimeout:
        FPingNeeded.store(true);
        text = "Request " + request.Display + " timed out -> PingNeeded";
        break;
      case QV_Err_RepeatRequest:
        text = "Command execution denied (busy), please repeat CMD";
        break;
      default:
        text = "Request " + request.Display + " failed: " + answer;
        break;
    }
    SetLastError(result, text);
    LogErrorLine(".SendServerCmd " + text);
  });
  // Here the connection ended before an answer, so the callback has set no error and it is done
  // now. No ping is asked for in this case.
  if (!a.Came()) {
    const std::string text = "Command (" + CommandErrorText(command) + ") failed: " +
                             (a.End == TAnswerEnd::Closed ? std::string("TCP connection closed")
                                                          : ReplaceCRLF(a.Message, ' '));
    SetLastError(QV_Err_RequestFailed, static_cast<uint32_t>(a.Errno), text);
    LogErrorLine(".SendServerCmd failed: " + text);
  }
  return ok;
}

void TQV_NetworkDevice::DelayAfterServerCmd(const std::string& command) {
  // Sorts the accepted command by its first byte and its letter. The delay set here is waited out
  // by WaitCommandDelay before the next command.
  const uint8_t c0 = ByteAt(command, 0);
  const uint8_t c1 = CmdLetter(command);  // 0 unless a 0x85 command
  // FRAM can be reached in two ways, through a letter command or through a command byte of its
  // own; both need the same pause.
  if (c1 == kLetterFram || c1 == kLetterFramRead || c0 == kCmdFramWrite || c0 == kCmdFramRead) {
    LogLine(".SendServerCmd: FRAM access -> delay next command");
    SetDelayNextCmdMs(Timings().FramDelayMs);
  } else if (c1 == kLetterNVSWrite) {
    LogLine(".SendServerCmd: NVS access -> delay next command");
    SetDelayNextCmdMs(Timings().NvsDelayMs);
  } else if (c1 == kLetterFactoryPartition || c1 == kLetterSwitchPartition) {
    // The board will drop the data connection.
    LogLine(".SendServerCmd: disconnect requested");
    FDisconnectRequested.store(true);
  }
}

// Called only for an ESP peer and only after the board has accepted the command, so a refused
// command changes neither the last command nor the awaited answer.
void TQV_NetworkDevice::AwaitAnswerToServerCmd(const std::string& command) {
  SetLastCommand(command);
  // An NVS read is awaited from before the request on (SendServerCmd).
  const uint16_t header = ZRVReportHeader();
  // CmdResponse changes only for a kind that is still to be awaited. With crt_none or an invalid
  // scrambler command it keeps its old value.
  const auto awaited = AwaitedAnswer(command, header);
  if (Is7020Cmd(command)) LogLine(".SendServerCmd: Is7020Cmd");
  if (awaited.InvalidScrambler) {
    LogLine(fmt::format(
        ".SendServerCmd: Header={:04X} invalid scrambler cmd -> no wait CmdResponse", header));
  } else if (awaited.Kind != crt_none && awaited.Kind != crt_readNVS) {
    SetCmdResponse(awaited.Kind);
    if (awaited.Kind == crt_channel) {
      LogLine(".SendServerCmd: IsChannelCmd -> wait CmdResponse=" + CmdTypeToText(CmdResponse()));
    }
  }
}

// ---- Device commands -------------------------------------------------------------------------

void TQV_NetworkDevice::StartIgnoringData(bool& previous) {
  std::lock_guard lock(FIgnoreDataLock);
  // The old value is handed back so that DeviceWrite can restore it: if an earlier command had
  // already switched ignoring on, a failed one must not switch it off.
  previous = IgnoreDataUntilStreamInterrupted.exchange(true);
}

void TQV_NetworkDevice::ClearReceiveIfStillIgnoring() {
  // One step against EndIgnoringData: a board that has already reported its cleared buffer
  // may have sent its answer behind it, which must stay.
  std::lock_guard lock(FIgnoreDataLock);
  if (IgnoreDataUntilStreamInterrupted.load()) ReceiveBuffer().Clear();
}

// Old bytes are dropped before the flag falls, both under one lock. ClearReceiveIfStillIgnoring
// therefore runs either wholly before this or finds the flag false and leaves newer bytes alone.
void TQV_NetworkDevice::EndIgnoringData() {
  std::lock_guard lock(FIgnoreDataLock);
  ReceiveBuffer().Clear();
  IgnoreDataUntilStreamInterrupted.store(false);
}

// Takes a device command, deals with the special cases and sends it, repeating while the board is
// busy. Two ESP cases return true without sending anything. On failure the reason is in the last
// error.
bool TQV_NetworkDevice::DeviceWrite(const std::string& command) {
  FinishPendingServerStop();
  if (command.empty()) {
    SetLastError(QV_Err_BadFormat, "DeviceWrite: empty command");
    return false;
  }
  const uint8_t c = ByteAt(command, 0);
  const bool esp = PeerType() == QV_Peer_ESP;
  const std::string shown = CmdToLogText(command);
  // The exchange is reached only for a version request from an ESP peer, so other commands do not
  // use the flag up. The first such request is swallowed, the next one is sent.
  if (esp && StartsAsVersionRequest(command) && FIgnoreFirstVersionCmd.exchange(false)) {
    LogLine(".DeviceWrite(" + shown + "): ignore first version command");
    return true;
  }
  if (esp && c == kCmdCloseDataTest) {
    LogErrorLine(".DeviceWrite(" + shown + "): -> TestCloseDataConnection");
    TestCloseDataConnection();
    return true;
  }
  // The flag is only a note; the command still goes to the board below.
  if (command == kCmdReadConnectedUsers) {
    FReadConnectedUsers.store(true);
    LogLine(".DeviceWrite -> ReadConnectedUsers");
  }
  // Ignoring starts before the command is sent, so that old data arriving while the request is
  // under way are already covered.
  const bool ignore_rule = ClearsBoardData(command);
  bool previous = false;
  if (ignore_rule) {
    StartIgnoringData(previous);
    LogLine(".DeviceWrite(" + shown + "): IgnoreDataUntilStreamInterrupted ###");
  }

  const TQV_LanTimings t = Timings();
  bool ok = false;
  // Only QV_Err_RepeatRequest leads to another attempt. The delay set at the end of a round is
  // waited out at the start of the next SendServerCmd, and the last attempt sets none.
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    ok = SendServerCmd(command);
    if (ok || LastError() != QV_Err_RepeatRequest || attempt == kWriteAttempts) break;
    LogLine(".DeviceWrite: Repeat");
    SetDelayNextCmdMs(t.RepeatDelayMs);
  }

  if (ok) {
    Log(LoggerID(), "{" + shown + "}");
    // RecoverFromTCPError reads this mark and then reopens the port instead of asking with
    // TRYBABY.
    if (IsExactResetCmd(command)) {
      StoreResetCmdSet(true);
      LogLine(".DeviceWrite ResetCmdSent");
    }
  } else if (IsLoginCmd(command) && LastError() == QV_Err_RequestDenied) {
    // ServerCmdRequest has set its general text with the raw answer; for a refused login only the
    // text changes, the code stays.
    LogLine(".DeviceWrite(8512...): change error message ###");
    SetLastError(QV_Err_RequestDenied, "Login failed: invalid password");
  }
  if (ignore_rule) {
    // A command that failed gives no reason to ignore data, so the earlier state returns. After a
    // success the receive buffer is emptied, but only while ignoring is still on.
    if (!ok) {
      IgnoreDataUntilStreamInterrupted.store(previous);
      LogLine(".DeviceWrite(" + shown + ") failed -> restore IgnoreDataUntilStreamInterrupted " +
              (previous ? "-1" : "0"));
    } else {
      ClearReceiveIfStillIgnoring();
    }
  }
  return ok;
}

}  // namespace qv
