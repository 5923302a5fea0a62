#include <fstream>

#include "tests/gui/mail_program.h"
#include "tests/support/test_env.h"

namespace tovik::guitest {

NotingMailProgram::NotingMailProgram(const std::filesystem::path& dir) : note_(dir / "started") {
  // A desktop of the test's own: the default mailto handler is a script that notes its
  // argument count (written aside, then moved, so it is read whole).
  namespace fs = std::filesystem;
  const auto mailer = dir / "mail program" / "mail.sh";
  fs::create_directories(mailer.parent_path());
  fs::create_directories(dir / "data" / "applications");
  fs::create_directories(dir / "config");
  std::ofstream(mailer) << "#!/bin/sh\necho \"$#\" > '" << note_.string() << ".tmp'\nmv '"
                        << note_.string() << ".tmp' '" << note_.string() << "'\n";
  std::error_code error;
  fs::permissions(mailer,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) error_ = "chmod " + mailer.string() + ": " + error.message();
  std::ofstream(dir / "data" / "applications" / "tovikmail.desktop")
      << "[Desktop Entry]\nType=Application\nName=Mail\nExec=\"" << mailer.string()
      << "\" %u\nMimeType=x-scheme-handler/mailto;\n";
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/mailto=tovikmail.desktop\n";
  test::SetEnv("XDG_CONFIG_HOME", (dir / "config").string());
  test::SetEnv("XDG_CONFIG_DIRS", (dir / "none").string());
  test::SetEnv("XDG_DATA_DIRS", (dir / "none").string());
}

NotingMailProgram::~NotingMailProgram() = default;

std::optional<int> NotingMailProgram::ArgumentCount() const {
  std::ifstream in(note_);
  int count = -1;
  if (!(in >> count)) return std::nullopt;
  return count;
}

}  // namespace tovik::guitest
