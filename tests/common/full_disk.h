// A disk that fills up, as SQLite meets it: a VFS over the default one, made
// the default while it lives. While the disk is full every file write fails
// with SQLITE_FULL, and a shared-memory region that does not exist yet (the
// index of a write-ahead log that no connection has open) cannot be made: an
// I/O error, as on a full tmpfs.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace zi::testing {

// Only one may live at a time, since the static callbacks find it through instance_; the
// constructor aborts if another is already set or if registration fails.
class FullDisk {
 public:
  FullDisk() {
    // Copying the current default keeps every entry but xOpen pointing at the real VFS; szOsFile
    // grows so each file SQLite allocates holds a File header followed by the real file's own
    // storage.
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "zi-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FullDisk::open;
    // instance_ is set before this VFS becomes the default (second argument 1), because open reads
    // it without a check.
    if (instance_.exchange(this) != nullptr || sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
  }
  ~FullDisk() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    instance_.store(nullptr);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill() { full_.store(true); }
  void make_room() { full_.store(false); }

 private:
  // Our header, then the real file's own storage.
  struct File {
    sqlite3_file base;
    // The real file begins just past this header, inside the extra bytes added to szOsFile.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
  static bool full() {
    const FullDisk* disk = instance_.load();
    return disk != nullptr && disk->full_.load();
  }

  // The real file is opened in the storage after our header; our methods go in only when the inner
  // open set its own, so a file the real VFS left without methods stays without them here.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* under = instance_.load()->real_;
    sqlite3_file* inner = real(file);
    const int rc = under->xOpen(under, name, inner, flags, out_flags);
    file->pMethods = inner->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), p, n, at); }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    // Of the plain file calls, only writes fail while full.
    return full() ? SQLITE_FULL : real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  // The region is first looked up without creating it; an error, a region that already exists, or
  // a caller not asking to create one returns that first result, so only making a new region fails
  // while full, with SQLITE_IOERR_SHMSIZE.
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    const int rc = real(f)->pMethods->xShmMap(real(f), region, size, 0, out);
    if (rc != SQLITE_OK || *out != nullptr || !extend) return rc;
    if (full()) return SQLITE_IOERR_SHMSIZE;
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return real(f)->pMethods->xFetch(real(f), at, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

  // Version 3 includes the shared-memory and fetch entries; the values follow sqlite3_io_methods
  // field order.
  static constexpr sqlite3_io_methods kMethods = {
      3,         &close,  &read,     &write,       &truncate,  &sync,        &file_size, &lock,   &unlock,
      &reserved, &control, &sector_size, &device, &shm_map, &shm_lock, &shm_barrier, &shm_unmap, &fetch, &unfetch};

  static inline std::atomic<FullDisk*> instance_{nullptr};
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  // Atomic because fill and make_room may run while SQLite reads it in write and shm_map.
  std::atomic<bool> full_{false};
};

}  // namespace zi::testing
