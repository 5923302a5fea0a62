// The mail program registered for mailto links, asked of GIO: the default handler of the
// x-scheme-handler/mailto type, turned into the quoted command form the launcher cuts up.
// GIO is loaded at the first lookup (a double-click), not at start; without it there is no
// handler, as when none is registered.
#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/linux/desktop_exec.h"
#include "shell/platform/linux/loaded_library.h"
#include "shell/platform/mailto.h"

namespace tovik {
namespace {

// The launcher takes a command of at most 511 bytes (a 512-byte buffer with its zero byte).
constexpr std::size_t kMaxCommandBytes = 511;

// The functions of GIO and GLib that the lookup calls.
#define TOVIK_GIO_FUNCTIONS(X)       \
  X(g_app_info_get_default_for_type) \
  X(g_app_info_get_commandline)      \
  X(g_object_unref)                  \
  X(g_free)                          \
  X(g_shell_parse_argv)              \
  X(g_strfreev)                      \
  X(g_find_program_in_path)          \
  X(g_path_is_absolute)

struct Gio {
  // GIO brings GLib and GObject with it; dlsym on its handle finds the functions of all three.
  static constexpr char kSoname[] = "libgio-2.0.so.0";
  TOVIK_LIBRARY_TABLE(TOVIK_GIO_FUNCTIONS)
};

struct GObjectUnref {
  const Gio* gio;
  void operator()(gpointer object) const { gio->g_object_unref(object); }
};
struct GFree {
  const Gio* gio;
  void operator()(gpointer memory) const { gio->g_free(memory); }
};
struct GStrfreev {
  const Gio* gio;
  void operator()(gchar** words) const { gio->g_strfreev(words); }
};

}  // namespace

std::optional<std::string> ReadMailtoCommand() {
  const Gio* gio = LoadedTable<Gio>();
  if (gio == nullptr) return std::nullopt;
  std::unique_ptr<GAppInfo, GObjectUnref> handler(
      gio->g_app_info_get_default_for_type("x-scheme-handler/mailto", FALSE), GObjectUnref{gio});
  if (!handler) return std::nullopt;

  // The program is the first word of the registered command line, unquoted as GLib parses it
  // for a launch (its own executable name is cut at the first blank, even inside quotes).
  const char* commandLine = gio->g_app_info_get_commandline(handler.get());
  if (commandLine == nullptr) return std::nullopt;
  const std::string_view line = commandLine;
  const std::size_t wordEnd = EndOfFirstExecWord(line);
  const std::string word(line.substr(0, wordEnd));
  gchar** words = nullptr;
  if (!gio->g_shell_parse_argv(word.c_str(), nullptr, &words, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, GStrfreev> wordsOwner(words, GStrfreev{gio});
  if (words[0] == nullptr || words[1] != nullptr || *words[0] == '\0') return std::nullopt;
  // Absolute as the launcher needs it; a program that is not there is no handler.
  std::unique_ptr<char, GFree> program(gio->g_find_program_in_path(words[0]), GFree{gio});
  if (!program || !gio->g_path_is_absolute(program.get())) return std::nullopt;
  const std::string_view path = program.get();

  // A quote inside the path would end it early in the launcher's cut and could name another
  // program; such a value, like one too long for the buffer, is handed on empty: unusable.
  if (path.find('"') != std::string_view::npos) return std::string();
  std::string command;
  command.reserve(path.size() + line.size() + 2);
  command += '"';
  command += path;
  command += '"';
  command += line.substr(wordEnd);
  if (command.size() > kMaxCommandBytes) return std::string();
  return command;
}

}  // namespace tovik
