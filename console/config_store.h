#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/critical_lock.h"
#include "platform/file_system.h"

namespace qv {

// The error message of a page whose changes could not be written to the
// settings file (they are lost at the next start).
inline constexpr char kSettingsNotSavedMessage[] =
    "The settings could not be saved; the changes will be lost when the service restarts.";

// The main settings file: single values addressed by a path of element
// names ("/root/controller0" + "httpport"), each stored as the text of its
// element. Numbers are kept as lower-case hexadecimal text, byte strings as
// upper-case hex digit pairs.
//
// The file is read by the first get or set and written in full after every
// set (or once at the end of a DeferredSave scope), both through the
// FileSystem given to the constructor. Writing replaces the file atomically,
// so a crash never leaves half a file. Only a regular file of at most
// kMaxFileBytes whose elements nest at most kMaxDepth deep is read; anything
// else that exists there (a file that does not parse, among them one holding
// a zero byte; a folder, a FIFO, a device, one too large or too deep) is
// renamed aside (to "<name>.bad-<UTC time>") before the store starts from an
// empty document, so the first set cannot overwrite and lose it, and the
// next start does not meet it again.
//
// Threading: every public operation may be called from any thread; one
// re-entrant lock (m_lock) guards the document and the flags.
class ConfigStore {
 public:
  // Where notices (bad file kept aside, failed save) are written; the
  // default prints the line on standard output.
  using NoticeSink = std::function<void(const std::string& line)>;

  // The longest path and name, together, that an operation accepts.
  static constexpr size_t kMaxPathLength = 128;
  // The largest settings file that is read, far above any real one.
  static constexpr size_t kMaxFileBytes = 1024 * 1024;
  // The deepest nesting of elements that is read; the settings use 3.
  static constexpr int kMaxDepth = 32;

  // Sets within its lifetime (from any thread) are not written one by one:
  // the file is written once when the last open scope ends (Finish or the
  // destructor), so a request that changes many values writes the file
  // once. Scopes may nest.
  //
  // Threading: create, finish and destroy on one thread.
  class DeferredSave {
   public:
    explicit DeferredSave(ConfigStore& store);
    ~DeferredSave();
    DeferredSave(const DeferredSave&) = delete;
    DeferredSave& operator=(const DeferredSave&) = delete;
    // Ends the scope now; false when the settings could not be written (an
    // enclosing scope still open counts as success: it writes later).
    bool Finish();

   private:
    ConfigStore& m_store;
    bool m_open = true;
  };

  // Uses `files` (which must outlive the store) for its file operations.
  explicit ConfigStore(FileSystem& files);
  virtual ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Prints `line` on the notice sink (for readers of settings that find a
  // value they cannot use).
  void Notice(const std::string& line);

  // Full path of the settings file; nothing is read yet.
  void SetFileName(const std::string& path);
  void SetNoticeSink(NoticeSink sink);

  // Reads the file into the document (a missing or empty file gives an empty
  // document). Returns whether the file was read and parsed. Called by the
  // first get or set; nobody else needs to.
  bool Load();
  // Reads the file again (a reload of the running service): true when it
  // was read and parsed, and is now the document. A file that cannot be read
  // or parsed leaves the document as it was (nothing is set aside) and
  // gives false with the cause in `cause`; so do changes not yet written
  // (a failed save), which the file does not hold.
  bool Reload(std::string* cause);
  // Writes the document if a set changed it since the last successful
  // write; true when written or when there was nothing to write. A failed
  // write leaves the document marked changed, so a later call tries again.
  bool SaveIfDirty();

  // Whether the last write of the file (or attempt at one) failed; cleared
  // by a successful write. Pages use it to say that a change is not stored.
  bool LastSaveFailed();

  // Stores `value` at path/name, creating missing elements, and saves
  // (unless a DeferredSave scope is open).
  // False for a missing argument, a path and name longer than
  // kMaxPathLength together, an element name that XML cannot hold, a value
  // that is not well-formed UTF-8 (the file would no longer parse), an
  // addressed element that holds other elements rather than a value, or a
  // value of white space only (or none) for one that holds elements beside
  // its value (the file keeps no such text beside elements).
  // A failed save does not make it false (the value is kept in memory and
  // written by the next save); it prints a notice.
  virtual bool SetString(const char* path, const char* name,
                         const char* value);
  // Copies the texts of the addressed element's children into `buffer`
  // (each with its terminating zero, as many as fit whole; the rest of the
  // buffer is zero). A leaf's text that does not fit gives an empty text.
  // False, buffer untouched, when the element does not exist, an argument
  // is missing or too long, or `size` is below 2.
  virtual bool GetString(const char* path, const char* name, char* buffer,
                         size_t size);
  // Stores `count` bytes as 2*count upper-case hex digits.
  virtual bool SetBytes(const char* path, const char* name,
                        const uint8_t* bytes, size_t count);
  // Reads 2*count hex digits into `count` bytes; only "0"-"9" and "A"-"F"
  // count, any other character is the digit 0. All `count` bytes are
  // written (zero when the element does not exist).
  virtual bool GetBytes(const char* path, const char* name, uint8_t* bytes,
                        size_t count);
  // The number operations store "%x" of the value (negative 32-bit values
  // as 8 digits of two's complement) and read texts of up to 9 characters
  // back as hex, truncated to the width. On false the output is untouched.
  virtual bool SetInt(const char* path, const char* name, int32_t value);
  virtual bool GetInt(const char* path, const char* name, int32_t* value);
  virtual bool SetShort(const char* path, const char* name, uint16_t value);
  virtual bool GetShort(const char* path, const char* name, uint16_t* value);
  virtual bool SetByte(const char* path, const char* name, uint8_t value);
  virtual bool GetByte(const char* path, const char* name, uint8_t* value);

 private:
  bool LoadLocked();
  void RemoveLeftoverTemporaries();
  // Parses `bytes` as TinyXML's LoadFile parses a file's content, except
  // that bytes holding a zero byte do not parse.
  bool ParseFileContent(const std::string& bytes);
  void KeepUnreadableFileAside(const std::string& reason);
  // False on failure, with the file system's reason in `cause` when it
  // gave one.
  bool SaveLocked(std::string& cause);
  // Leaves a DeferredSave scope; the outermost saves. False on a failed
  // save.
  bool EndDeferral();
  // The element at path/name, or null; creates missing elements when
  // `create` is set. Null also for a refused path.
  TiXmlNode* Walk(const std::vector<std::string>& pieces, bool create);

  // Guards everything below; re-entrant because get and set load while
  // holding it. Declared first so that it is destroyed last.
  CriticalLock m_lock;
  FileSystem& m_files;
  TiXmlDocument m_document;
  bool m_dirty = false;
  bool m_loaded = false;
  // Set when a file that did not parse could not be kept aside: saving
  // would destroy it, so nothing is written.
  bool m_saveBlocked = false;
  // Open DeferredSave scopes; sets save only while it is 0.
  int m_deferrals = 0;
  bool m_lastSaveFailed = false;
  std::string m_filePath;
  NoticeSink m_notice;
};

// The process's single store on the process's real file system:
// constructed on first use, destroyed at exit.
ConfigStore& ProcessConfigStore();

}  // namespace qv
