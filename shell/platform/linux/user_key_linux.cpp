#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/platform/linux/file_descriptor.h"
#include "shell/platform/user_key.h"

namespace tovik {

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);
constexpr std::size_t kBoxOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

struct Key {
  unsigned char bytes[kKeyBytes];
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

// Where the key lives, and the directory it may be made below.
struct KeyPlace {
  std::string directory;  // $XDG_DATA_HOME/tovik, or ~/.local/share/tovik; empty: no home
  std::string base;       // "/" for a data home, which is made when missing; else the home,
                          // which must exist: a home that is not there is not ours to make
};

KeyPlace KeyDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return {std::string(dataHome) + "/tovik", "/"};
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return {};
  return {home + "/.local/share/tovik", home};
}

// Makes every missing directory of path below base (an existing directory), each private to
// the user.
bool MakeDirectories(const std::string& path, const std::string& base) {
  struct stat status;
  if (::stat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return false;
  }
  for (std::size_t slash = path.find('/', base.size() + 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) {
      break;
    }
  }
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

enum class KeyRead {
  ok,
  missing,
  othersKey,   // a file of another user: not ours to trust, nor to move
  damaged,     // ours, but not a key (wrong size, empty, a directory, a FIFO)
  unreadable,  // ours, but it cannot be opened or read
};

KeyRead ReadKey(const std::string& path, Key& key) {
  // lstat first: whatever is in the key's place (a directory, a FIFO, a link) is judged by its
  // owner before it is opened.
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? KeyRead::missing : KeyRead::unreadable;
  }
  if (status.st_uid != ::geteuid()) {
    return KeyRead::othersKey;
  }
  if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(kKeyBytes)) {
    return KeyRead::damaged;
  }
  FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) {
    return errno == ENOENT ? KeyRead::missing : KeyRead::unreadable;
  }
  if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid()) {
    return KeyRead::unreadable;
  }
  if (!S_ISREG(status.st_mode) || status.st_size != static_cast<off_t>(kKeyBytes)) {
    return KeyRead::damaged;
  }
  // Ours, if others may read it, is made private again.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return KeyRead::unreadable;
  }
  std::size_t have = 0;
  while (have < kKeyBytes) {
    ssize_t got = ::read(fd.get(), key.bytes + have, kKeyBytes - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return KeyRead::unreadable;
    }
    have += static_cast<std::size_t>(got);
  }
  return KeyRead::ok;
}

// Moves a damaged key of ours aside under a name of its own ("key.damaged-1", "-2", ...), never
// over another file, so whatever it held is kept. The moved name, or empty when it could not be
// moved.
std::string MoveAside(const std::string& path) {
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = path + ".damaged-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) {
      return {};
    }
  }
  return {};
}

// The key is written whole to a private temporary file and then linked into place, which fails
// if another process got there first; so no reader ever sees a half-written key, and the first
// key made is the one everybody keeps.
bool MakeKey(const KeyPlace& place, const std::string& path, Key& key) {
  const std::string& directory = place.directory;
  if (!MakeDirectories(directory, place.base)) {
    return false;
  }
  std::string temporary = directory + "/.key.XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return false;
  }
  randombytes_buf(key.bytes, sizeof key.bytes);
  std::size_t done = 0;
  bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0;
  while (written && done < kKeyBytes) {
    ssize_t put = ::write(fd.get(), key.bytes + done, kKeyBytes - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    written = put > 0;
    done += written ? static_cast<std::size_t>(put) : 0;
  }
  written = written && ::fsync(fd.get()) == 0;
  written = fd.Close() && written;
  int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      ::fsync(dir.get());
    }
    return true;
  }
  return written && linkError == EEXIST && ReadKey(path, key) == KeyRead::ok;
}

// The user's key; made on first use when there is none. A damaged key of ours is moved aside
// (kept, so nothing it could still turn back is lost for good) and a new one made when
// repairDamage is set, but that call still gives no key: the user is told first, and the next
// try uses the new key. Lines sealed with the old key then read as an empty password.
bool UserKey(Key& key, bool makeIfMissing, ProtectionProblem* problem = nullptr,
             bool repairDamage = false) {
  ProtectionProblem found;
  bool ok = false;
  const KeyPlace place = KeyDirectory();
  const std::string& directory = place.directory;
  if (directory.empty()) {
    found.kind = ProtectionProblem::Kind::noPlace;
  } else {
    found.keyPath = directory + "/key";
    switch (ReadKey(found.keyPath, key)) {
      case KeyRead::ok:
        ok = true;
        break;
      case KeyRead::othersKey:
        found.kind = ProtectionProblem::Kind::othersKey;
        break;
      case KeyRead::unreadable:
        found.kind = ProtectionProblem::Kind::unusableKey;
        break;
      case KeyRead::damaged:
        found.kind = ProtectionProblem::Kind::unusableKey;
        if (repairDamage) {
          found.movedTo = MoveAside(found.keyPath);
          if (!found.movedTo.empty()) {
            Key fresh;
            found.kind = MakeKey(place, found.keyPath, fresh)
                             ? ProtectionProblem::Kind::damagedKeyReplaced
                             : ProtectionProblem::Kind::unusableKey;
          }
        }
        break;
      case KeyRead::missing:
        ok = makeIfMissing && MakeKey(place, found.keyPath, key);
        if (!ok) found.kind = ProtectionProblem::Kind::unusableKey;
        break;
    }
  }
  if (ok) found = {};
  if (problem != nullptr) *problem = found;
  return ok;
}

class SodiumPasswordProtection final : public PasswordProtection {
 public:
  std::optional<std::string> Protect(std::string_view password) override {
    Key key;
    if (!SodiumReady()) {
      lastProblem_ = {ProtectionProblem::Kind::unusableKey, {}, {}};
      return std::nullopt;
    }
    if (!UserKey(key, true, &lastProblem_, true)) {
      return std::nullopt;
    }
    std::vector<unsigned char> box(kBoxOverhead + password.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          nonce, key.bytes);
    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), kBase64Variant), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(), kBase64Variant);
    encoded.resize(std::strlen(encoded.c_str()));
    return std::string(kProtectedPasswordMark) + encoded;
  }

  bool IsProtected(std::string_view line) const override {
    return line.starts_with(kProtectedPasswordMark);
  }

  // Opening needs neither the random source nor the CPU dispatch that sodium_init sets up:
  // base64, XSalsa20 and Poly1305 run on their portable code from the start.
  std::optional<std::string> Unprotect(std::string_view line) override {
    if (!IsProtected(line)) {
      return std::nullopt;
    }
    std::string_view encoded = line.substr(kProtectedPasswordMark.size());
    std::vector<unsigned char> box(encoded.size() / 4 * 3 + 3);
    std::size_t boxSize = 0;
    const char* end = nullptr;
    // White space that an editor may have left at the end of the line is no damage.
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), " \t\r", &boxSize,
                          &end, kBase64Variant) != 0 ||
        end != encoded.data() + encoded.size() || boxSize < kBoxOverhead) {
      return std::nullopt;
    }
    Key key;
    if (!UserKey(key, false)) {
      return std::nullopt;
    }
    std::string password(boxSize - kBoxOverhead, '\0');
    const unsigned char* nonce = box.data();
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(password.data()),
                                   nonce + crypto_secretbox_NONCEBYTES,
                                   boxSize - crypto_secretbox_NONCEBYTES, nonce, key.bytes) != 0) {
      return std::nullopt;
    }
    return password;
  }

  ProtectionProblem LastProblem() const override { return lastProblem_; }

 private:
  ProtectionProblem lastProblem_;
};

}  // namespace

PasswordProtection& UserPasswordProtection() {
  static SodiumPasswordProtection protection;
  return protection;
}

}  // namespace tovik
