// The main window's decisions that need no window: edition, caption, scaling, placement, the
// file dialog's filters and the firmware file names.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devicelib/types.h"
#include "tests/support/log_capture.h"
#include "ui/busy_depth.h"
#include "ui/file_rules.h"
#include "ui/main_form_types.h"
#include "ui/window_placement.h"

namespace qv {
namespace {

// EditionFlags searches the title for "Profi" and "FPGA" independently, so a title can set one
// flag, both or neither. No word boundary is needed: "ProfiFPGA" sets both, while "profi fpga"
// sets none because the case differs.
TEST(MainRules, TheEditionWordsAreCaseSensitiveSubstrings) {
  const struct {
    const char* title;
    bool profi, fpga;
  } cases[] = {{"Quiv ZRV2 Uploader", false, false},
               {"Quiv ZRV2 Uploader Profi", true, false},
               {"Quiv ZRV2 Uploader FPGA", false, true},
               {"Quiv ZRV2 Uploader Profi FPGA", true, true},
               {"Quiv ZRV2 Uploader profi fpga", false, false},
               {"ProfiFPGA", true, true}};
  for (const auto& c : cases) {
    const TEditionFlags e = EditionFlags(c.title);
    EXPECT_EQ(e.Profi, c.profi) << c.title;
    EXPECT_EQ(e.Fpga, c.fpga) << c.title;
  }
}

TEST(MainRules, CaptionAndTheEditionsVersionText) {
  // The title is the only argument, so the version and date come from the program itself and this
  // literal has to change together with them. Both spaces before the hyphen are part of the
  // expected text.
  EXPECT_EQ(ProgramCaption("Quiv ZRV2 Uploader"), "Quiv ZRV2 Uploader  - 1.0.0 2026-07-21");
  // With neither flag set the second argument, the firmware text, is shown; with FPGA alone it is
  // the third. The "x" and "y" fillers would turn up in the result if the wrong argument were
  // picked.
  EXPECT_EQ(EditionVersionSuffix({false, false}, "W2: 1.32  J2: 1.30", "x"),
            " - Firmware version W2: 1.32  J2: 1.30");
  EXPECT_EQ(EditionVersionSuffix({false, true}, "x", "220912.01"), " - FPGA user code 220912.01");
  // The Profi flag suppresses the suffix, also together with FPGA, even though both texts are
  // filled here.
  EXPECT_EQ(EditionVersionSuffix({true, false}, "x", "y"), "");
  EXPECT_EQ(EditionVersionSuffix({true, true}, "x", "y"), "");
  // Without a built-in image nothing is named.
  EXPECT_EQ(EditionVersionSuffix({false, false}, "", "y"), "");
  // An empty text drops the whole suffix, including its " - FPGA user code " lead-in, so the
  // caption does not end in a label without a value.
  EXPECT_EQ(EditionVersionSuffix({false, true}, "x", ""), "");
}

// The FPGA flag outweighs Profi here: with both set, only function 2 is offered and both defaults
// become 2, just as for FPGA alone. Without it, Profi widens the choice from 0 and 1 to 0 through
// 3 and leaves the defaults at 0.
TEST(MainRules, FunctionsEachEditionOffers) {
  const TEditionFlags standard{false, false}, profi{true, false}, fpga{false, true},
      both{true, true};
  const struct {
    TEditionFlags e;
    std::vector<int> offered;
    int default_function, default_connection;
  } cases[] = {
      {standard, {0, 1}, 0, 0}, {profi, {0, 1, 2, 3}, 0, 0}, {fpga, {2}, 2, 2}, {both, {2}, 2, 2}};
  for (const auto& c : cases) {
    std::vector<int> offered;
    // The loop runs one step past both ends of 0 to 3, so a function number of -1 or 4 that was
    // wrongly accepted would show up in the list. Going upwards also gives the order in which the
    // expected lists are written.
    for (int f = -1; f <= 4; ++f) {
      if (EditionOffersFunction(c.e, f)) offered.push_back(f);
    }
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(DefaultFunction(c.e), c.default_function);
    EXPECT_EQ(DefaultConnection(c.e), c.default_connection);
  }
}

// A product ending in exactly one half goes to the even neighbour: 30 x 0.75 = 22.5 gives 22, but
// 30 x 1.25 = 37.5 gives 38. Rounding halves up would turn 22.5 into 23 and 0.5 into 1, and the
// columns would differ by a pixel.
TEST(MainRules, ScaleWidthRoundsHalvesToEven) {
  const struct {
    int w;
    double factor;
    int scaled;
  } cases[] = {{30, 0.75, 22}, {110, 0.75, 82},  {318, 0.75, 238}, {576, 0.75, 432},
               {80, 1.0, 80},  {204, 1.25, 255}, {30, 1.25, 38},   {60, 1.5, 90},
               {1, 0.5, 0},    {3, 0.5, 2},      {204, 2.0, 408},  {0, 1.5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleWidth(c.w, c.factor), c.scaled) << c.w << " x " << c.factor;
  }
}

TEST(MainRules, TheNearestMonitorOfAPoint) {
  // The screens differ in height, which leaves a strip below the second one, from y 1024 to 1079,
  // that is on no screen although it lies within the first one's height. Points there are decided
  // by distance, not by containment.
  const QList<QRect> two = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const struct {
    QPoint p;
    int monitor;
  } cases[] = {
      {{100, 100}, 0},   {{2000, 100}, 1}, {{1919, 500}, 0},
      {{2000, 1050}, 1},  // below the second one, inside the first's height: 26 px away
      {{1900, 1200}, 0},  // below both: the first is nearer
      {{3300, 2000}, 1},  // off both
      {{1920, 500}, 0},   // on the shared edge: a tie goes to the lower index
      {{-500, -500}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearestMonitor(c.p, two), c.monitor) << c.p.x() << "," << c.p.y();
  }
  // Without any screen the result is -1, so a caller has to check it before using it as an index.
  EXPECT_EQ(NearestMonitor({5, 5}, {}), -1);
  // In the gap between two screens the nearer edge decides; halfway is a tie.
  const QList<QRect> gap = {QRect(0, 0, 1000, 800), QRect(1200, 0, 1000, 800)};
  // The left screen's edge counts as x 1000, its left plus its width, and not as its last pixel
  // 999. From 1150 the distances are 150 and 50, so the second screen wins.
  EXPECT_EQ(NearestMonitor({1150, 100}, gap), 1);
  EXPECT_EQ(NearestMonitor({1050, 100}, gap), 0);
  // Both edges are 100 px away, and the lower index wins the tie. Measuring from QRect::right(),
  // which is 999, would make it 101 against 100 and select the second screen instead.
  EXPECT_EQ(NearestMonitor({1100, 100}, gap), 0);
}

TEST(MainRules, TheMainWindowIsCutAndMovedOnlyWhereItMustBe) {
  const QRect area(0, 0, 1920, 1040);
  const struct {
    const char* what;
    QRect stored, placed;
    // The flags tell the two corrections apart. A cut also shifts the window to the area's edge on
    // that axis, yet moved_in stays false then; it is set for a window that lay wholly outside and
    // was brought back at its full size.
    bool height_cut, width_cut, moved_in;
  } cases[] = {
      {"inside", {100, 200, 700, 628}, {100, 200, 700, 628}, false, false, false},
      {"partly outside stays", {1500, 900, 700, 628}, {1500, 900, 700, 628}, false, false, false},
      {"height at least the area's",
       {100, 200, 700, 1040},
       {100, 0, 700, 1040},
       true,
       false,
       false},
      {"width at least the area's", {100, 200, 1920, 628}, {0, 200, 1920, 628}, false, true, false},
      {"both", {50, 60, 2000, 1100}, {0, 0, 1920, 1040}, true, true, false},
      {"wholly right of it", {2500, 100, 700, 628}, {1220, 100, 700, 628}, false, false, true},
      {"wholly below and left", {-900, 1200, 700, 628}, {0, 412, 700, 628}, false, false, true},
      {"touching the right edge from outside",
       {1920, 100, 700, 628},
       {1220, 100, 700, 628},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    // A size equal to the area's already counts as a cut, so a height of 1040 moves the top to 0.
    // A window wholly outside is pulled to the nearest edge: left 2500 becomes 1920 - 700 = 1220,
    // and top 1200 becomes 1040 - 628 = 412. A partial overlap is left alone.
    const TMainPlacement p = PlaceMainWindow(c.stored, area);
    EXPECT_EQ(p.Bounds, c.placed) << c.what;
    EXPECT_EQ(p.HeightCut, c.height_cut) << c.what;
    EXPECT_EQ(p.WidthCut, c.width_cut) << c.what;
    EXPECT_EQ(p.MovedIn, c.moved_in) << c.what;
  }
  // An area that does not start at 0: the cut moves to its own edges.
  const TMainPlacement p = PlaceMainWindow({3000, 500, 700, 2000}, {2560, 40, 1280, 984});
  // The height of 2000 is cut to 984 and the top goes to 40, the area's own top. The left edge
  // stays at 3000, since 3000 + 700 = 3700 is still inside the right edge at 3840.
  EXPECT_EQ(p.Bounds, QRect(3000, 40, 700, 984));
}

TEST(MainRules, ADialogGoesRightOfTheMainWindowPulledIntoTheArea) {
  const QRect area(0, 0, 2560, 1400);
  // The dialog's left edge is the main window's left plus its width, 930 + 700 = 1630, and its top
  // is the main window's top. It ends at 2246, within the area, so no correction is needed.
  EXPECT_EQ(PlaceDialog({930, 406, 700, 628}, {616, 724}, area), QPoint(1630, 406));
  // Its right edge would pass the area's: it meets it instead.
  EXPECT_EQ(PlaceDialog({1800, 100, 700, 628}, {616, 724}, area), QPoint(1944, 100));
  // 2500 + 60 = 2560 meets the area's edge exactly, which still counts as fitting; the wider
  // dialog above is pulled back to 2560 - 616 = 1944.
  EXPECT_EQ(PlaceDialog({1800, 100, 700, 628}, {60, 20}, area), QPoint(2500, 100));
  // On a second area the right edge is that area's.
  EXPECT_EQ(PlaceDialog({2600, 0, 700, 628}, {600, 400}, {2560, 0, 1280, 1024}), QPoint(3240, 0));
  // The text holds left, top, width and height, not the right and bottom edges, which would be
  // 3840 and 1024 here.
  EXPECT_EQ(RectBoundsText({2560, 40, 1280, 984}), "2560,40,1280,984");
}

// ---- Files ---------------------------------------------------------------------------------

TEST(MainRules, TheFileDialogsFilterByFunctionDeviceAndConnection) {
  using L = TLanBoardKind;
  // The leading bar separates this second caption and pattern pair from the board's own pair. It
  // is appended to the firmware filters of the devices that are not HRX; the HRX rows have a
  // different ESP entry without *.bi3.
  const char* kEspAll = "|ESP-Binary|*.bin;*.bi3";
  const struct {
    uint8_t function;
    bool profi, hrx;
    uint8_t connection;
    L lan;
    uint8_t fpga;
    std::optional<std::string> filter;
    // The extension stays empty when the FPGA type is cleared or unknown, because the filter then
    // offers both makers' files and neither extension can be preferred.
    std::string ext;
  } cases[] = {
      {ft_firmware, true, true, con_USB, L::None, 0,
       "HRX-Binary (HRX_*.bin)|HRX_*.bin;H3_*.bin|ESP-Binary (*.bin)|*.bin", "bin"},
      {ft_firmware, false, true, con_Both, L::J1, 0,
       "HRX-Binary (HRX_*.bin)|HRX_*.bin;H3_*.bin|ESP-Binary (*.bin)|*.bin", "bin"},
      {ft_firmware, true, false, con_Both, L::Other, 0,
       std::string("J2_W2-Binary|J2_W2_*.bin;J2_W2_*.bi3;J2_*_W2_*.bin;J2_*_W2_*.bi3") + kEspAll,
       "bin"},
      {ft_firmware, true, false, con_LAN, L::J1, 0,
       std::string("J1-Binary (J1_*.bin/.bi3)|J1_*.bin;J1_*.bi3") + kEspAll, "bin"},
      {ft_firmware, true, false, con_LAN, L::Other, 0,
       std::string("J2-Binary (J2_*.bin/.bi3)|J2_*.bin;J2_*.bi3") + kEspAll, "bin"},
      {ft_firmware, true, false, con_LAN, L::None, 0,
       std::string("LAN-Binary (J1/J2*.bin/.bi3)|J1_*.bin;J2_*.bin;J1_*.bi3;J2_*.bi3") + kEspAll,
       "bin"},
      {ft_firmware, true, false, con_USB, L::J1, 0,
       std::string("W2-Binary (W2_*.bin/*.bi3)|W2_*.bin;W2_*.bi3") + kEspAll, "bin"},
      {ft_fpga, true, false, con_USB, L::None, QV_FPGA_Altera,
       "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|all files|*.*", "jbc"},
      {ft_fpga, true, true, con_LAN, L::J1, QV_FPGA_MicroSemi,
       "MicroSemi FPGA files (*.dat)|*.dat|all files|*.*", "dat"},
      {ft_fpga, true, false, con_USB, L::None, QV_FPGA_cleared,
       "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|MicroSemi FPGA files (*.dat)|*.dat|all "
       "files|*.*",
       ""},
      {ft_fpga, true, false, con_USB, L::None, QV_FPGA_unknown,
       "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|MicroSemi FPGA files (*.dat)|*.dat|all "
       "files|*.*",
       ""},
      // Outside the professional edition the FPGA function keeps the dialog's filter, and so
      // do configuration and factory.
      {ft_fpga, false, false, con_USB, L::None, QV_FPGA_Altera, std::nullopt, ""},
      {ft_config, true, false, con_USB, L::None, 0, std::nullopt, ""},
      {ft_factory, true, false, con_Both, L::None, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // For firmware, HRX decides first and makes connection and board irrelevant. Otherwise the
    // connection chooses: both gives the combined J2_W2 names, USB gives W2 even with a J1 board
    // present, and LAN follows the board kind, listing J1 and J2 together when there is none. For
    // FPGA, only the edition and the FPGA type matter.
    const auto f = FileFilterFor(c.function, c.profi, c.hrx, c.connection, c.lan, c.fpga);
    SCOPED_TRACE(c.filter.value_or("none"));
    // This has to be an ASSERT: a mismatch ends the test here, before the lines below dereference
    // an optional that may be empty.
    ASSERT_EQ(f.has_value(), c.filter.has_value());
    if (!f) continue;
    EXPECT_EQ(f->Filter, *c.filter);
    EXPECT_EQ(f->DefaultExt, c.ext);
  }
}

TEST(MainRules, QtFiltersAlwaysCarryTheirPatterns) {
  // The input alternates caption and patterns, split by bars. Qt wants one text per filter, with
  // the patterns in parentheses separated by spaces and the filters joined by ";;". A caption that
  // already has parentheses keeps them and still gets the real list appended, as its own may name
  // fewer patterns.
  EXPECT_EQ(ToQtFilter("HRX-Binary (HRX_*.bin)|HRX_*.bin;H3_*.bin|ESP-Binary (*.bin)|*.bin"),
            "HRX-Binary (HRX_*.bin) (HRX_*.bin H3_*.bin);;ESP-Binary (*.bin) (*.bin)");
  EXPECT_EQ(ToQtFilter("J2_W2-Binary|J2_W2_*.bin;J2_*_W2_*.bin|ESP-Binary|*.bin;*.bi3"),
            "J2_W2-Binary (J2_W2_*.bin J2_*_W2_*.bin);;ESP-Binary (*.bin *.bi3)");
  EXPECT_EQ(ToQtFilter("ESP-Binary (*.bin)|*.bin"), "ESP-Binary (*.bin) (*.bin)");
  EXPECT_EQ(ToQtFilter("all files|*.*"), "all files (*.*)");
}

TEST(MainRules, FpgaExtensionsByDeviceType) {
  using V = std::vector<std::string>;
  // The second argument adds .jbc and .dat; without it only the extensions ending in 3 remain. A
  // cleared or unknown type gets both makers' lists, with the plain extensions ahead of the
  // others.
  EXPECT_EQ(FpgaFileExts(QV_FPGA_Altera, true), (V{".jbc", ".jb3"}));
  EXPECT_EQ(FpgaFileExts(QV_FPGA_Altera, false), (V{".jb3"}));
  EXPECT_EQ(FpgaFileExts(QV_FPGA_MicroSemi, true), (V{".dat", ".da3"}));
  EXPECT_EQ(FpgaFileExts(QV_FPGA_MicroSemi, false), (V{".da3"}));
  EXPECT_EQ(FpgaFileExts(QV_FPGA_cleared, true), (V{".jbc", ".dat", ".jb3", ".da3"}));
  EXPECT_EQ(FpgaFileExts(QV_FPGA_unknown, false), (V{".jb3", ".da3"}));
  // Only a dot in the last path component counts, so the one in the folder "a.b" gives no
  // extension. With several dots the last one decides.
  EXPECT_EQ(FileExtension("/fw/a.b/file"), "");
  EXPECT_EQ(FileExtension("/fw/x.tar.bin"), ".bin");
}

TEST(MainRules, WhatAFirmwareFileNameMustHold) {
  const struct {
    const char* name;
    bool hrx;
    uint8_t connection;
    bool j1;
    // The pattern the name fails to meet, or empty when nothing is lacking. Letter case is
    // ignored: "w2_" in a path satisfies "*W2_*.bin".
    const char* needed;
    bool strict;
  } cases[] = {
      {"/fw/w2_1_32_240517.bi3", false, con_USB, false, "*.bin", true},
      {"/fw/w2_1_32_240517.bin", false, con_USB, false, "", false},
      {"/fw/j2_1_32_240517.bin", false, con_USB, false, "*W2_*.bin", false},
      // The whole path counts: a folder named after the board satisfies the check.
      {"/fw/w2/j2_1_32_240517.bin", false, con_USB, false, "", false},
      {"/fw/j2_1_32.bin", false, con_Both, false, "J2_W2_*.bin", true},
      {"/fw/j2_w2_1_32.bin", false, con_Both, false, "", false},
      {"/fw/j2_1.bin", false, con_LAN, true, "*J1_*.bin", false},
      {"/fw/j1_1.bin", false, con_LAN, true, "", false},
      {"/fw/w2_1.bin", false, con_LAN, false, "*J2_*.bin", false},
      {"/fw/w2_1.bin", true, con_USB, false, "*HRX*.bin", false},
      {"/fw/hrx_1.bin", true, con_Both, false, "", false},
      {"/fw/hrx_1.dat", true, con_USB, false, "*.bin", true},
  };
  for (const auto& c : cases) {
    // A wrong extension is strict even when the board name fits, and so is a missing J2_W2 when
    // both connections are used. A wrong board name on a single connection is reported as not
    // strict. The j1 flag selects between J1 and J2 on LAN.
    const TNeededName n = FirmwareNameNeeds(c.name, c.hrx, c.connection, c.j1);
    EXPECT_EQ(n.Needed, c.needed) << c.name;
    EXPECT_EQ(n.Strict, c.strict) << c.name;
  }
  const std::vector<std::string> altera = FpgaFileExts(QV_FPGA_Altera, true);
  // The extension is looked up in the given list, and the pattern named on failure is built from
  // the default extension. So .dat asks for "*.jbc", whereas .jb3 passes because it is in the list
  // too.
  EXPECT_EQ(FpgaNameNeeds("/fw/x.dat", QV_FPGA_Altera, altera, "jbc").Needed, "*.jbc");
  EXPECT_TRUE(FpgaNameNeeds("/fw/x.dat", QV_FPGA_Altera, altera, "jbc").Strict);
  EXPECT_EQ(FpgaNameNeeds("/fw/x.jb3", QV_FPGA_Altera, altera, "jbc").Needed, "");
  // With a cleared device and no default extension nothing is demanded, even though .txt is not in
  // the list passed.
  EXPECT_EQ(FpgaNameNeeds("/fw/x.txt", QV_FPGA_cleared, altera, "").Needed, "");
}

// Index 1 applies the board rule and index 2 accepts all the .bin names here. The combined j2_w2
// file also fits LAN alone and USB alone, but a single-board file does not fit when both
// connections are used. The .bi3 file is refused in each row.
TEST(MainRules, WhichRecentFirmwareFilesFit) {
  const char* names[] = {"/fw/j2_w2_1_2_230101.bin", "/fw/w2_1_2_230101.bin",
                         "/fw/j1_1_2_230101.bin",    "/fw/j2_1_2_230101.bin",
                         "/fw/hrx_1_2.bin",          "/fw/w2_1_2_230101.bi3"};
  const struct {
    int index;
    bool hrx;
    uint8_t connection;
    std::vector<bool> fits;
  } cases[] = {
      {1, false, con_Both, {true, false, false, false, false, false}},
      {1, false, con_LAN, {true, false, true, true, false, false}},
      {1, false, con_USB, {true, true, false, false, false, false}},
      {1, true, con_USB, {false, false, false, false, true, false}},
      {2, false, con_Both, {true, true, true, true, true, false}},
  };
  for (const auto& c : cases) {
    std::vector<bool> fits;
    for (const char* n : names) fits.push_back(FirmwareFileFits(n, c.index, c.hrx, c.connection));
    // The connection is a uint8_t, which a stream would print as a character, hence the cast to
    // int.
    EXPECT_EQ(fits, c.fits) << c.index << " " << int(c.connection) << " " << c.hrx;
  }
}

TEST(MainRules, FirmwareFileNamesSplitIntoVersionAndDate) {
  test::LogCapture log;
  const struct {
    const char* name;
    // Success gives exactly three texts, major, minor and date, with leading zeros kept as in
    // "05". Failure gives a single message instead, so the size tells a caller which of the two it
    // holds.
    std::vector<std::string> parts;
    const char* error_log;  // nullptr: none
  } cases[] = {
      {"/fw/w2_1_32_240517.bin", {"1", "32", "240517"}, nullptr},
      {"/fw/j2_w2_2_05_231231.bin", {"2", "05", "231231"}, nullptr},
      {"/fw/j1_1_32_240517_blow.bin", {"1", "32", "240517"}, nullptr},
      {"/fw/x2_1_32_240517.bin", {"Filename format error: Unknown prefix"}, "unknown prefix"},
      {"/fw/j2_1_32.bin",
       {"Filename format error: Expected: <prefix>_<major>_<minor>_<date>.bin"},
       "less than 3 substrings"},
      {"/fw/j2_x_32_240517.bin",
       {"Filename format error: Invalid major number x"},
       "invalid major=x"},
      {"/fw/j2_+1_32_240517.bin",
       {"Filename format error: Invalid major number +1"},
       "invalid major=+1"},
      {"/fw/j2_1__240517.bin", {"Filename format error: Invalid minor number "}, "invalid minor="},
      {"/fw/j2_1_32_2405.bin", {"Filename format error: Invalid date 2405"}, "invalid date=2405"},
      {"/fw/j2_1_32_221231.bin",
       {"Filename format error: Invalid date year 22"},
       "invalid date year=22"},
      {"/fw/j2_1_32_241331.bin",
       {"Filename format error: Invalid date month 13"},
       "invalid date month=13"},
      {"/fw/j2_1_32_240132.bin",
       {"Filename format error: Invalid date day 32"},
       "invalid date day=32"},
      {"/fw/j2_1_32_ab0101.bin",
       {"Filename format error: Invalid date year ab"},
       "invalid date year=ab"},
      {"/fw/j2_1_32_2400ab.bin",
       {"Filename format error: Invalid date month 00"},
       "invalid date month=00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves all the rows, so the mark has to precede the call for the exact counts
    // below to apply to this name alone.
    log.Mark();
    // Parts are checked from left to right and the first bad one ends the work: "2400ab" is
    // reported for month 00, not for day "ab". Numbers must be plain digits, so "+1" fails. Year
    // 23 passes and 22 does not. Text after the date, such as "_blow", is ignored.
    EXPECT_EQ(SplitFirmwareFilename(c.name, log.Id()), c.parts);
    // The closing line with the result is logged once whether the split succeeded or failed.
    EXPECT_EQ(log.Plain(std::string("TMainForm.SplitFirmwareFilename ") + c.name + " -> "), 1)
        << log.Dump();
    if (c.error_log) {
      EXPECT_EQ(log.Errors(std::string("TMainForm.SplitFirmwareFilename: ") + c.error_log), 1)
          << log.Dump();
    } else {
      // A good name logs one plain line for each of the five checked values and no error, which
      // shows that none of the steps was skipped.
      EXPECT_EQ(log.Errors("TMainForm.SplitFirmwareFilename"), 0) << log.Dump();
      for (const char* step : {"major=", "minor=", "date year=", "date month=", "date day="}) {
        EXPECT_EQ(log.Plain(std::string("TMainForm.SplitFirmwareFilename: ") + step), 1) << step;
      }
    }
  }
}

// Only the outermost scope tells the window; a scope left by an exception still counts down.
TEST(MainRules, BusyDepthReportsOnlyTheOutermostEnterAndLeave) {
  std::vector<std::string> seen;
  // The callback refers to the object being constructed. That works because it runs only when a
  // scope is entered or left, by which time the object exists. The recorded depth shows that the
  // count changes before the callback is called: 1 on entering, 0 on leaving.
  TBusyDepth depth([&](bool busy) {
    seen.push_back((busy ? "busy at " : "free at ") + std::to_string(depth.Depth()));
  });
  EXPECT_FALSE(depth.Busy());
  {
    TBusyDepth::TScope outer(depth);
    {
      TBusyDepth::TScope inner(depth);
      EXPECT_EQ(depth.Depth(), 2);
    }
    // The inner scope has gone, taking the depth from 2 back to 1, so the state is still busy and
    // no second report was made.
    EXPECT_TRUE(depth.Busy());
    EXPECT_EQ(seen, (std::vector<std::string>{"busy at 1"}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"busy at 1", "free at 0"}));

  seen.clear();
  // Unwinding destroys the inner scope and then the outer one, so the depth falls from 2 through 1
  // to 0 and "free" is reported once. Without the counting in the destructors, an exception would
  // leave the window busy.
  EXPECT_THROW(
      {
        TBusyDepth::TScope outer(depth);
        TBusyDepth::TScope inner(depth);
        throw std::runtime_error("read failed");
      },
      std::runtime_error);
  EXPECT_FALSE(depth.Busy());
  EXPECT_EQ(seen, (std::vector<std::string>{"busy at 1", "free at 0"}));
}

}  // namespace
}  // namespace qv
