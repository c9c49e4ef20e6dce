/*
 * Runs a whole simulated device in one process, with a USB board on the emulated bus and a LAN
 * board on loopback, and publishes its state through files. RunDevice writes the demo files,
 * creates the testbed, links two board cores as partners and gives both the LAN address once that
 * board has started. A single loop then carries out USB restarts, prints new traffic and rewrites
 * the record when its text changes, until a stop signal arrives. Once the cores are linked, every
 * way out must unlink them again.
 */
#include "sim/zrv2_sim_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "devicelib/text_utils.h"
#include "sim/lan_board.h"
#include "sim/sha256.h"
#include "sim/usb/usb_board.h"

namespace qv::sim {
namespace {

// Both ends are tried, so "auto" has 55 candidates. The failure message in StartLanBoard spells
// the range out and must change with these.
constexpr int kAutoFirst = 200;
constexpr int kAutoLast = 254;
// The loop's step: restarts are carried out within it, and the record follows within ten.
constexpr long kLoopStepNs = 5 * 1000 * 1000;
constexpr int kRecordEverySteps = 10;
// What the record shows of a command: its first bytes.
constexpr size_t kRecordCommandBytes = 16;

// Replaces the file at once: a reader sees the old text or the new one, never a part.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  // The temporary file sits beside the target, which keeps the rename within one directory.
  const std::string temporary = path + ".part";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The check follows the flush because a failed write may only show once the buffer is emptied.
    if (!out) {
      error = "cannot write " + temporary;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    error = "cannot rename " + temporary + ": " + ec.message();
    return false;
  }
  return true;
}

// The length comes first, so a cut command still tells its real size: 20 bytes give "20", the
// first 16 bytes and " ..".
std::string CommandLine(const std::string& command) {
  std::string shown = BytesToHexSpaced(command.substr(0, kRecordCommandBytes));
  if (command.size() > kRecordCommandBytes) shown += " ..";
  return fmt::format("{} {}", command.size(), shown);
}

// Tries the candidates in order and returns the first board that starts, or null with the last
// failure in error. A fixed address is the only candidate, and its error is passed on unchanged.
std::unique_ptr<LanBoard> StartLanBoard(BoardCore& core, const DeviceOptions& options,
                                        std::string& error) {
  std::vector<std::string> candidates;
  if (options.ip == "auto") {
    for (int n = kAutoFirst; n <= kAutoLast; ++n)
      candidates.push_back(fmt::format("127.0.0.{}", n));
  } else {
    candidates.push_back(options.ip);
  }
  for (const std::string& ip : candidates) {
    LanBoardOptions lan;
    lan.ip = ip;
    lan.ping_marker_dir = options.ping_marker_dir;
    lan.stream_interval_ms = options.stream_interval_ms;
    auto board = std::make_unique<LanBoard>(core, lan);
    if (board->Start(error)) return board;
  }
  if (candidates.size() > 1) error = "no free address in 127.0.0.200-254: " + error;
  return nullptr;
}

// Prints what the boards took since the last call.
class Printer {
 public:
  // The counters are positions in the full lists, so this relies on the lists only growing at the
  // end.
  void Print(const BoardCore& usb, const LanBoard& lan) {
    const std::vector<std::string> commands = usb.Commands();
    for (; usb_shown_ < commands.size(); ++usb_shown_) {
      std::printf("[usb] %s\n", CommandLine(commands[usb_shown_]).c_str());
    }
    const std::vector<LanRequest> requests = lan.Requests();
    for (; lan_shown_ < requests.size(); ++lan_shown_) {
      const LanRequest& r = requests[lan_shown_];
      std::printf("[lan %d] %s %s\n", r.connection, LanRequestKindName(r.kind),
                  CommandLine(r.kind == LanRequestKind::Cmd ? r.command : r.bytes).c_str());
    }
    std::fflush(stdout);
  }

 private:
  size_t usb_shown_ = 0;
  size_t lan_shown_ = 0;
};

}  // namespace

// Holds no time or other running value of its own, so that equal states give equal text and
// RunDevice can skip the write.
std::string RecordText(const std::string& ip, const DemoFirmware& demo, const BoardCore& usb,
                       const BoardCore& lan) {
  std::string text = fmt::format("lan_ip {}\n", ip);
  text += fmt::format("demo_usb_sha256 {}\ndemo_lan_sha256 {}\ndemo_fpga_sha256 {}\n",
                      Sha256Hex(demo.usb), Sha256Hex(demo.lan), Sha256Hex(MakeDemoFpgaFile()));
  for (const auto& [name, core] : {std::pair<const char*, const BoardCore*>{"usb", &usb},
                                   std::pair<const char*, const BoardCore*>{"lan", &lan}}) {
    // One copy of the state serves the hash, size and version, so these three lines agree with
    // each other.
    const BoardState state = core->State();
    text += fmt::format("{}_image_sha256 {}\n", name, Sha256Hex(state.image));
    text += fmt::format("{}_image_bytes {}\n", name, state.image.size());
    text += fmt::format("{}_version {}\n", name, state.VersionNumber());
    text += fmt::format("{}_restarts {}\n", name, core->Restarts());
    for (const std::string& v : core->Violations())
      text += fmt::format("{}_violation {}\n", name, v);
    for (const std::string& c : core->Commands()) {
      text += fmt::format("{}_command {}\n", name, CommandLine(c));
    }
  }
  return text;
}

int RunDevice(const DeviceOptions& options, const sigset_t& stop_signals) {
  std::string error;
  const DemoFirmware demo = MakeDemoFirmware();
  if (!options.demo_file.empty() && !WriteFileAtomically(options.demo_file, demo.combined, error)) {
    std::fprintf(stderr, "zrv2-sim: %s\n", error.c_str());
    return 1;
  }
  if (!options.demo_fpga_file.empty() &&
      !WriteFileAtomically(options.demo_fpga_file, MakeDemoFpgaFile(), error)) {
    std::fprintf(stderr, "zrv2-sim: %s\n", error.c_str());
    return 1;
  }

  // The testbed first: it redirects this process's /sys and /dev before anything looks.
  std::unique_ptr<SimUsbTestbed> testbed;
  try {
    testbed = std::make_unique<SimUsbTestbed>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrv2-sim: %s\n", e.what());
    return 1;
  }

  BoardIdentity usb_identity;
  // A board names itself on the bus after its serial number and nick name.
  usb_identity.serial = fmt::format("{:08X}_{}", kDeviceSerial, kDeviceNick);
  auto usb_core = std::make_shared<BoardCore>(usb_identity);
  BoardCore lan_core;
  LinkPartners(*usb_core, lan_core);
  std::unique_ptr<LanBoard> lan = StartLanBoard(lan_core, options, error);
  if (!lan) {
    std::fprintf(stderr, "zrv2-sim: %s\n", error.c_str());
    usb_core->SetPartner(nullptr);
    lan_core.SetPartner(nullptr);
    return 1;
  }
  // With "auto" the address is known only after the start, so both states are set here, before the
  // USB board is plugged in.
  const std::string ip = lan->Ip();
  lan_core.SetState(DeviceBoardState("J2", ip));
  usb_core->SetState(DeviceBoardState("W2", ip));
  // From here on a failure sets the exit code instead of returning, so that the teardown at the
  // end runs.
  int exit_code = 0;
  try {
    testbed->AddBoard(usb_core);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrv2-sim: %s\n", e.what());
    exit_code = 1;
  }

  std::string record;
  auto write_record = [&] {
    std::string text = RecordText(ip, demo, *usb_core, lan_core);
    // Unchanged text counts as success. The first call always writes, as the record starts empty
    // and the text never is.
    if (text == record) return true;
    record = std::move(text);
    return WriteFileAtomically(options.record_file, record, error);
  };
  const char* folder = std::getenv("UMOCKDEV_DIR");
  // The testbed file comes last because its presence signals readiness: a reader that finds it
  // also finds a record.
  if (exit_code == 0 &&
      (!write_record() || folder == nullptr ||
       !WriteFileAtomically(options.testbed_file, std::string(folder) + "\n", error))) {
    std::fprintf(stderr, "zrv2-sim: %s\n", folder == nullptr ? "no testbed folder" : error.c_str());
    exit_code = 1;
  }
  if (exit_code == 0) {
    std::printf("zrv2-sim: device %08X, USB board in %s, LAN board on %s:%u (Ctrl-C ends)\n",
                kDeviceSerial, folder, ip.c_str(), lan->Port());
    std::fflush(stdout);
  }

  Printer printer;
  const timespec step{0, kLoopStepNs};
  // After a failed start-up the loop body never runs and control goes straight to the teardown.
  for (int n = 0; exit_code == 0; ++n) {
    if (testbed->ServiceRestarts()) {
      std::printf("zrv2-sim: USB board %s\n", usb_core->Down() ? "left" : "returned");
    }
    // Steps 0, 10, 20 and so on, which is about every 50 ms at 5 ms a step.
    if (n % kRecordEverySteps == 0) {
      printer.Print(*usb_core, *lan);
      if (!write_record()) std::fprintf(stderr, "zrv2-sim: %s\n", error.c_str());
    }
    // This is both the loop's sleep and its stop check: a signal gives its positive number, a
    // timeout gives -1 and the loop goes on.
    if (sigtimedwait(&stop_signals, nullptr, &step) > 0) break;
  }

  // Stopped before the last print and record, so that these include what the LAN board took up to
  // its end.
  lan->Stop();
  printer.Print(*usb_core, *lan);
  write_record();
  // The testbed goes with its folder, once the program's descriptors are gone.
  testbed.reset();
  // The LAN board was built on lan_core, so it goes while that core still exists.
  lan.reset();
  usb_core->SetPartner(nullptr);
  lan_core.SetPartner(nullptr);
  std::error_code ignored;
  // Removed on failure too, so no file is left announcing a device that has ended. The record and
  // demo files stay.
  std::filesystem::remove(options.testbed_file, ignored);
  return exit_code;
}

}  // namespace qv::sim
