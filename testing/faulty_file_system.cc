/*
 * Decides for each call whether it fails by injection or goes on to the wrapped file system. Apart
 * from Exists, the operations here pass through Check, which records the call and then searches
 * the fault list in the order the faults were added. An injected failure is returned at once and
 * the inner call is skipped. The mutex is released before the inner call starts, so a slow inner
 * call does not hold up other threads.
 */
#include "testing/faulty_file_system.h"

#include <algorithm>

namespace qv {

void FaultyFileSystem::FailNth(FileOperation operation, const std::string& path, int nth,
                               int error) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // 0 is the mark of a permanent fault, so an `nth` of 0 or less is raised to 1 and hits the next
  // call instead of all of them.
  m_faults.push_back(Fault{operation, path, std::max(nth, 1), error});
}

void FaultyFileSystem::FailAll(FileOperation operation, const std::string& path, int error) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_faults.push_back(Fault{operation, path, 0, error});
}

void FaultyFileSystem::Heal() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_faults.clear();
}

std::vector<std::string> FaultyFileSystem::Calls() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_calls;
}

int FaultyFileSystem::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(m_mutex);
  // Only the start of the entry is compared, so "Remove" also counts "RemoveFolder /x"; "Remove "
  // with the space counts Remove alone.
  return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(), [&](const auto& call) {
    return call.rfind(prefix, 0) == 0;
  }));
}

void FaultyFileSystem::ClearCalls() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_calls.clear();
}

void FaultyFileSystem::Record(const char* name, const std::string& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_calls.push_back(std::string(name) + " " + path);
}

FileStatus FaultyFileSystem::Check(const char* name, FileOperation operation,
                                   const std::string& path) {
  // Record takes and releases the mutex itself, so it has to run before the lock below: std::mutex
  // is not recursive. Calls of other threads can slip in between, so the record's order need not
  // be the order in which faults count down.
  Record(name, path);
  std::lock_guard<std::mutex> hold(m_mutex);
  FileStatus result;
  // A call counts down each matching fault until one fires; those behind it stay untouched. With
  // faults for nth 1 and then nth 2 on one path, the first call fires the first fault and leaves
  // the second at 2, so calls 1 and 3 fail. Added the other way round, calls 1 and 2 fail.
  for (auto fault = m_faults.begin(); fault != m_faults.end(); ++fault) {
    if (fault->operation != operation || (!fault->path.empty() && fault->path != path)) {
      continue;
    }
    // Tested before the decrement, which would take a permanent fault from 0 to -1 and keep it
    // from firing.
    if (fault->callsLeft == 0) return FileStatus::Failure(name, path, fault->error);
    if (--fault->callsLeft == 0) {
      result = FileStatus::Failure(name, path, fault->error);
      // The failure is built first because it reads the fault, and the loop must end here because
      // erase invalidates the iterator.
      m_faults.erase(fault);
      break;
    }
  }
  return result;
}

bool FaultyFileSystem::Exists(const std::string& path) {
  // A bool has no room for an error, so existence checks are recorded but no fault applies to
  // them.
  Record("Exists", path);
  return m_inner.Exists(path);
}

FileStatus FaultyFileSystem::ReadAll(const std::string& path, std::string* bytes) {
  // A FileStatus tests false when it holds a failure, so `!fault` means that a fault fired.
  if (FileStatus fault = Check("ReadAll", FileOperation::kRead, path); !fault) return fault;
  return m_inner.ReadAll(path, bytes);
}

FileStatus FaultyFileSystem::WriteWhole(const std::string& path, std::string_view bytes,
                                        unsigned newFileMode) {
  // The three write methods share kWrite, so one counted fault counts down across all of them.
  if (FileStatus fault = Check("WriteWhole", FileOperation::kWrite, path); !fault) return fault;
  return m_inner.WriteWhole(path, bytes, newFileMode);
}

FileStatus FaultyFileSystem::WriteAtomically(const std::string& path, std::string_view bytes,
                                             unsigned newFileMode) {
  if (FileStatus fault = Check("WriteAtomically", FileOperation::kWrite, path); !fault) {
    return fault;
  }
  return m_inner.WriteAtomically(path, bytes, newFileMode);
}

FileStatus FaultyFileSystem::CreateExclusively(const std::string& path, std::string_view bytes,
                                               unsigned mode) {
  if (FileStatus fault = Check("CreateExclusively", FileOperation::kWrite, path); !fault) {
    return fault;
  }
  return m_inner.CreateExclusively(path, bytes, mode);
}

FileStatus FaultyFileSystem::RenameWithoutReplacing(const std::string& from,
                                                    const std::string& to) {
  // Only the source is matched and recorded; a fault set on the target path does not fire here.
  if (FileStatus fault = Check("RenameWithoutReplacing", FileOperation::kRename, from); !fault) {
    return fault;
  }
  return m_inner.RenameWithoutReplacing(from, to);
}

FileStatus FaultyFileSystem::Remove(const std::string& path) {
  if (FileStatus fault = Check("Remove", FileOperation::kRemove, path); !fault) return fault;
  return m_inner.Remove(path);
}

FileStatus FaultyFileSystem::MakePrivateFolder(const std::string& prefix, std::string* path) {
  if (FileStatus fault = Check("MakePrivateFolder", FileOperation::kMakeFolder, prefix); !fault) {
    return fault;
  }
  return m_inner.MakePrivateFolder(prefix, path);
}

FileStatus FaultyFileSystem::RemoveFolder(const std::string& path) {
  if (FileStatus fault = Check("RemoveFolder", FileOperation::kRemove, path); !fault) {
    return fault;
  }
  return m_inner.RemoveFolder(path);
}

FileStatus FaultyFileSystem::ListFolder(const std::string& path,
                                        std::vector<std::string>* names) {
  if (FileStatus fault = Check("ListFolder", FileOperation::kList, path); !fault) return fault;
  return m_inner.ListFolder(path, names);
}

}  // namespace qv
