// Where the main window and its dialogs go on the screens' work areas, as plain functions the
// tests drive directly. A rectangle's right edge is left + width and its bottom top + height
// (not QRect::right(), which is one less).
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <string>

namespace qv {

// w × factor rounded to the nearest integer, halves to even.
int ScaleWidth(int w, double factor);

// The work area nearest to the point: distance 0 inside, else to the closest edge; ties go to
// the lower index. -1 without areas.
int NearestMonitor(const QPoint& point, const QList<QRect>& areas);

struct TMainPlacement {
  QRect Bounds;
  bool HeightCut = false;  // the stored height did not fit: cut, and moved to the top
  bool WidthCut = false;   // likewise the width, moved to the left edge
  bool MovedIn = false;    // it lay wholly outside the area and was moved into it
};

// A height (width) of at least the area's is cut to it and moved to its top (left) edge. A
// smaller window keeps its position, even partly outside; one wholly outside the area (a
// monitor since removed) is moved the least distance to lie inside.
TMainPlacement PlaceMainWindow(const QRect& stored, const QRect& area);

// A dialog goes to the main window's right edge, at its top, pulled left so that its own right
// edge does not pass the area's.
QPoint PlaceDialog(const QRect& main_bounds, const QSize& dialog, const QRect& area);

// "left,top,width,height".
std::string RectBoundsText(const QRect& r);

}  // namespace qv
