// The desktop's own services for a program without a toolkit of its own: opening a
// folder in the file manager and showing a short message. Outside programs (xdg-open,
// zenity) are found on PATH and started from argument vectors.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora::platform {

// Opens the folder (made absolute) in the desktop's file manager through `xdg-open`,
// started detached so that it never holds the caller. Fails with
// "cannot open {path}: {error}" when the folder is missing or xdg-open cannot start.
Status open_folder(const std::string& path);

enum class MessageKind { info, warning, error, question };

// Where a message goes; chosen by message_route.
enum class MessageRoute { terminal, zenity, standard_error };

// A terminal when standard input is one; else zenity when a display (DISPLAY or
// WAYLAND_DISPLAY) and the program exist; else standard error.
MessageRoute message_route();

// Shows the message and waits for the person to close it. For a question, true when the
// answer is yes; on standard error a question counts as answered no. Other kinds return
// true once shown. Texts are shown as given (zenity gets --no-markup).
bool message_box(const std::string& title, const std::string& text, MessageKind kind);

// The same with the route chosen by the caller.
bool message_box_via(MessageRoute route, const std::string& title, const std::string& text,
                     MessageKind kind);

}  // namespace velmora::platform
