/*
 * Computes positions and sizes from plain rectangles and keeps no state, so the calls need no
 * order among themselves. NearestMonitor yields an index into the caller's list of areas, and the
 * placement functions take one such area.
 */
#include "ui/window_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "uploader/common_types.h"

namespace qv {
namespace {

// Distance along one axis; the far edge low + size still counts as inside. For low 0 and size
// 1920, v = 1930 gives 10. The 64-bit result lets NearestMonitor square it without wrapping at int
// size.
int64_t AxisDistance(int v, int low, int size) {
  if (v < low) return int64_t(low) - v;
  if (v > low + size) return int64_t(v) - (int64_t(low) + size);
  return 0;
}

bool WhollyOutside(const QRect& r, const QRect& area) {
  return r.x() + r.width() <= area.x() || r.x() >= area.x() + area.width() ||
         r.y() + r.height() <= area.y() || r.y() >= area.y() + area.height();
}

}  // namespace

int ScaleWidth(int w, double factor) {
  const double x = w * factor;
  const double low = std::floor(x);
  const double rest = x - low;
  double r = low;
  // An exact half goes up only from an odd floor: 2.5 stays 2, while 3.5 becomes 4.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(low, 2.0) != 0.0)) r = low + 1;
  return static_cast<int>(r);
}

int NearestMonitor(const QPoint& point, const QList<QRect>& areas) {
  int best = -1;
  int64_t best_distance = 0;
  for (int i = 0; i < areas.size(); ++i) {
    const QRect& a = areas[i];
    const int64_t dx = AxisDistance(point.x(), a.x(), a.width());
    const int64_t dy = AxisDistance(point.y(), a.y(), a.height());
    const int64_t d = dx * dx + dy * dy;
    if (best < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

TMainPlacement PlaceMainWindow(const QRect& stored, const QRect& area) {
  TMainPlacement p;
  int l = stored.x(), t = stored.y(), w = stored.width(), h = stored.height();
  if (h >= area.height()) {
    p.HeightCut = true;
    h = area.height();
    t = area.y();
  }
  if (w >= area.width()) {
    p.WidthCut = true;
    w = area.width();
    l = area.x();
  }
  // Tested after the cuts, so w and h no longer exceed the area and std::clamp gets a valid range.
  // In a 1920x1080 area at 0,0, an 800x600 window stored at 2000,100 moves to 1120,100.
  if (WhollyOutside(QRect(l, t, w, h), area)) {
    p.MovedIn = true;
    l = std::clamp(l, area.x(), area.x() + area.width() - w);
    t = std::clamp(t, area.y(), area.y() + area.height() - h);
  }
  p.Bounds = QRect(l, t, w, h);
  return p;
}

QPoint PlaceDialog(const QRect& main_bounds, const QSize& dialog, const QRect& area) {
  int x = main_bounds.x() + main_bounds.width();
  const int area_right = area.x() + area.width();
  if (area_right < x + dialog.width()) x = area_right - dialog.width();
  return {x, main_bounds.y()};
}

std::string RectBoundsText(const QRect& r) {
  return ControlBoundsText(r.x(), r.y(), r.width(), r.height());
}

}  // namespace qv
