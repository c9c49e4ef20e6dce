// Every wait of the upload engine in one place, with the values the boards need as defaults.
// The program never changes them; tests shrink them with Scaled (and set the counts they need)
// instead of sleeping through the real ones. All times are on the devicelib tick source.
//
// To add a wait: a field with its default below, and its line in Scaled when it is a time.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qv {

struct Timing {
  // ---- Commands ----
  // WaitCmdsSend: per pending command, at least the minimum, polled in steps.
  uint32_t CmdSendPerCmdMs = 200;
  uint32_t CmdSendMinMs = 1000;
  uint32_t CmdSendPollMs = 1;
  // ReadStatus: pauses while the command goes out and between answer reads, and how long it
  // reads for the answer.
  uint32_t StatusPauseMs = 100;
  uint32_t StatusReadWindowMs = 1000;

  // ---- Programming ----
  // WaitESPReady: steps the board has to report its image ready, each of this length.
  int32_t ReadySteps = 60;
  uint32_t ReadyStepMs = 1000;

  // ---- USB restart ----
  // WaitEvent: one step of the hotplug wait.
  uint32_t WaitEventStepMs = 100;
  // WaitDeviceReadyUsb: steps the board has to leave and come back, and the pause after a
  // failed wait.
  int32_t UsbRestartSteps = 600;
  uint32_t UsbRestartFailPauseMs = 5000;

  // ---- LAN restart ----
  uint32_t PingTimeoutMs = 1500;
  int32_t PingTries = 350;
  uint32_t PingAnswerPauseMs = 50;
  // Steps in which the rest of a ping's time-out is waited out (a cancel ends it).
  uint32_t PingWaitStepMs = 50;

  // ---- Synchronous checks (GUI thread) ----
  // The version read: how long the board's version report may take, and the pause between
  // reads that found nothing.
  uint32_t VersionReadMs = 5000;
  uint32_t VersionPollMs = 100;
  // An NVS item's answer: how long it may take, and the pause between polls. The LAN device
  // expects a late answer as long (TQV_LanTimings::NvsAnswerWaitMs): keep the two alike.
  uint32_t NVSAnswerWaitMs = 5000;
  uint32_t NVSPollMs = 10;
  // The ping of an address the board reports (CheckIP, GetIPviaHost).
  uint32_t CheckIPTimeoutMs = 1500;

  // ---- Configuration write ----
  // The pause after the command that erases the whole NVS.
  uint32_t ClearAllPauseMs = 500;

  // ---- FPGA ----
  // The FPGA code reads: how long the answer may take, and the pause after a pass that found
  // no report.
  uint32_t FpgaIDReadMs = 10000;
  uint32_t FpgaIDPollMs = 100;
  // The answer to an erase, program or verify command, and the same pause.
  uint32_t FpgaActionMs = 90000;
  uint32_t FpgaActionPollMs = 100;

  // Every time multiplied by factor (at least 1 ms); the counts stay.
  Timing Scaled(double factor) const {
    Timing t = *this;
    for (uint32_t* ms :
         {&t.CmdSendPerCmdMs,    &t.CmdSendMinMs,      &t.CmdSendPollMs,   &t.StatusPauseMs,
          &t.StatusReadWindowMs, &t.ReadyStepMs,       &t.WaitEventStepMs, &t.UsbRestartFailPauseMs,
          &t.PingTimeoutMs,      &t.PingAnswerPauseMs, &t.PingWaitStepMs,  &t.VersionReadMs,
          &t.VersionPollMs,      &t.NVSAnswerWaitMs,   &t.NVSPollMs,       &t.CheckIPTimeoutMs,
          &t.ClearAllPauseMs,    &t.FpgaIDReadMs,      &t.FpgaIDPollMs,    &t.FpgaActionMs,
          &t.FpgaActionPollMs}) {
      const double scaled = *ms * factor;
      *ms = scaled < 1.0 ? 1u : static_cast<uint32_t>(scaled);
    }
    return t;
  }
};

}  // namespace qv
