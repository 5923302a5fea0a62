#include "core/file_store.h"

namespace tovik {

namespace {
FileStore* installedStore = nullptr;
}  // namespace

void SetFileStore(FileStore* store) {
  installedStore = store;
}

FileStore* GetFileStore() {
  return installedStore;
}

}  // namespace tovik
