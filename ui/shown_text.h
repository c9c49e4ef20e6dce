// How the window shows a text that may carry outside text (a board's answer, a USB board's
// name, a file's name or contents): as the log does, but with the Unicode line and paragraph
// separators as blanks and a backslash as it is (devicelib/one_line.h, the window's form). CR,
// LF and tab are blanks; other control characters and bytes that form no UTF-8 character show
// as "\xHH". Our own texts break their lines with CR LF, and only a box keeps those breaks; a
// line of the message list is one line whatever its text holds.
//
// The message boxes (TQtPrompter) and the message lists (TMessageListWidget) shape every text
// they show here. Texts that come as bytes (the engine's messages and questions) are decoded
// here as well, so that bytes QString cannot hold still show as "\xHH". Shaping twice changes
// nothing.
#pragma once

#include <QString>
#include <string_view>

namespace qv {

// The whole text as one line.
QString ShownLine(std::string_view text);
QString ShownLine(const QString& text);
// The text's own lines (broken at CR LF), each shown as one line, still joined by CR LF.
QString ShownText(std::string_view text);
QString ShownText(const QString& text);

}  // namespace qv
