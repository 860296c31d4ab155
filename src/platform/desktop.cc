/*
 * Opens folders and shows short messages through whatever the session offers. open_folder resolves
 * the path with realpath and hands it to start_detached, so the file manager never holds the
 * caller. message_box asks message_route which channel fits and message_box_via sends the message
 * to ask_terminal, to ask_zenity or as a plain line on standard error.
 */
#include "platform/desktop.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "base/file_io.h"
#include "platform/detached.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run_child.h"

namespace velmora::platform {
namespace {

// Resolves symlinks, dots and relative parts. An empty result means failure, with errno's text in
// `error`; open_folder relies on this, since a path realpath resolves is absolute and never empty.
std::string absolute_folder(const std::string& path, std::string* error) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *error = system_error_text(errno);
    return "";
  }
  std::string out(real);
  ::free(real);
  return out;
}

const char* zenity_kind(MessageKind kind) {
  switch (kind) {
    case MessageKind::info:
      return "--info";
    case MessageKind::warning:
      return "--warning";
    case MessageKind::error:
      return "--error";
    case MessageKind::question:
      return "--question";
  }
  return "--info";
}

bool ask_zenity(const std::string& title, const std::string& text, MessageKind kind) {
  ProcessSpec spec;
  spec.argv = {"zenity", zenity_kind(kind), "--no-markup", "--title", title, "--text", text};
  spec.stdin_mode = Stream::kNull;
  spec.stdout_mode = Stream::kNull;
  spec.stderr_mode = Stream::kNull;
  // The person decides when the box closes; there is no time limit to give.
  Result<RunChildResult> ran = run_program(spec, RunChildOptions{});
  // Yes only when zenity ran and exited normally with code 0; a failed start, a signal or a
  // nonzero code all count as no.
  bool yes = ran && ran->status && !ran->status->signaled && ran->status->code == 0;
  // Boxes that are not questions report true even when zenity could not run.
  return kind == MessageKind::question ? yes : true;
}

bool ask_terminal(const std::string& title, const std::string& text, MessageKind kind) {
  std::cerr << title << ": " << text << "\n";
  if (kind != MessageKind::question) return true;
  std::cerr << "[y/N] " << std::flush;
  std::string answer;
  // End of input or a read error answers no. Only the four exact spellings below count as yes, so
  // "y " or "YES" is no.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

Status open_folder(const std::string& path) {
  std::string error;
  std::string folder = absolute_folder(path, &error);
  if (folder.empty()) return fail("cannot open " + path + ": " + error);
  Status started = start_detached({"xdg-open", folder});
  if (!started) return fail("cannot open " + folder + ": " + started.error());
  return {};
}

MessageRoute message_route() {
  // A terminal on standard input wins even when a display exists, so an interactive run asks
  // there.
  if (::isatty(STDIN_FILENO)) return MessageRoute::terminal;
  bool display =
      env_text("DISPLAY").value_or("") != "" || env_text("WAYLAND_DISPLAY").value_or("") != "";
  if (display && find_program_on_path("zenity")) return MessageRoute::zenity;
  return MessageRoute::standard_error;
}

bool message_box(const std::string& title, const std::string& text, MessageKind kind) {
  return message_box_via(message_route(), title, text, kind);
}

bool message_box_via(MessageRoute route, const std::string& title, const std::string& text,
                     MessageKind kind) {
  switch (route) {
    case MessageRoute::terminal:
      return ask_terminal(title, text, kind);
    case MessageRoute::zenity:
      return ask_zenity(title, text, kind);
    case MessageRoute::standard_error:
      break;
  }
  std::cerr << title << ": " << text << "\n" << std::flush;
  return kind != MessageKind::question;
}

}  // namespace velmora::platform
