// The file operations the settings file needs, kept behind an interface so that the core stays
// standard C++: the platform installs the real store (durable replace, private file mode).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik {

enum class FileReadStatus {
  ok,
  missing,     // no such file
  unreadable,  // exists but cannot be opened or read (no permission, a directory, a device)
};

struct FileReadResult {
  FileReadStatus status = FileReadStatus::missing;
  std::string bytes;  // at most the asked number of bytes; meaningful only when status is ok
};

class FileStore {
 public:
  virtual ~FileStore() = default;

  // The first maxBytes bytes of the regular file at path (fewer when it is shorter).
  virtual FileReadResult ReadFile(const std::string& path, std::size_t maxBytes) = 0;

  // True when path could be opened for writing now: an existing file that opens for writing
  // (without emptying it), or a missing file whose directory allows creating it.
  virtual bool CanOpenForWriting(const std::string& path) = 0;

  // Replaces the file at path by one holding exactly bytes, readable by its owner only. The new
  // content is complete on disk before it takes the old one's place; on false the old file (or
  // its absence) is exactly as it was and no temporary file is left behind. Where no file can
  // be made beside it but the file itself opens for writing, it is written in place and flushed
  // instead (a failure part way may then leave it partly written).
  virtual bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) = 0;
};

// The store the settings file uses. Without one, the settings file reads as unreadable and
// cannot be saved.
void SetFileStore(FileStore* store);
FileStore* GetFileStore();

}  // namespace tovik
