#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace qv {
namespace {

class FileSystemWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_files.MakePrivateFolder("qv-fs-test", &m_folder).IsOk());
    ASSERT_TRUE(m_files.Exists(m_folder));
  }
  void TearDown() override { EXPECT_TRUE(m_files.RemoveFolder(m_folder).IsOk()); }
  std::string Path(const std::string& name) const { return m_folder + "/" + name; }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    EXPECT_TRUE(m_files.ListFolder(m_folder, &names).IsOk());
    return names;
  }

  FileSystem& m_files = DefaultFileSystem();
  std::string m_folder;
};

TEST_F(FileSystemWin32Test, WritesReadsAndReplacesWholeFilesLeavingNoTemporaryOne) {
  const std::string settings = Path("qvrlbnsvr.conf");
  const std::string binary("a\r\nb\0c\xff", 7);
  ASSERT_TRUE(m_files.WriteAtomically(settings, binary, kPublicFileMode).IsOk());
  std::string read;
  ASSERT_TRUE(m_files.ReadAll(settings, &read).IsOk());
  EXPECT_EQ(read, binary) << "bytes as they are, no text-mode line ends";
  ASSERT_TRUE(m_files.WriteAtomically(settings, "second", kPrivateFileMode).IsOk());
  ASSERT_TRUE(m_files.ReadAll(settings, &read).IsOk());
  EXPECT_EQ(read, "second");
  EXPECT_EQ(Names(), std::vector<std::string>{"qvrlbnsvr.conf"});
  ASSERT_TRUE(m_files.WriteWhole(Path("page.xml"), "<x/>", kPublicFileMode).IsOk());
  EXPECT_EQ(m_files.ReadRegularFile(Path("page.xml"), 3, &read).ErrorNumber(), EFBIG);
  ASSERT_TRUE(m_files.Remove(Path("page.xml")).IsOk());
  EXPECT_EQ(m_files.Remove(Path("page.xml")).ErrorNumber(), ENOENT);
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "(no SID)";
  std::string copy = text;
  ::LocalFree(text);
  return copy;
}

// The accounts that the file's access list admits, as SID strings, and
// its owner's.
std::set<std::string> AdmittedBy(const std::string& path, std::string* owner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owning = nullptr;
  PACL list = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owning,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {"(no access list)"};
  }
  *owner = SidText(owning);
  std::set<std::string> admitted;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list, i, &entry)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
      admitted.insert(SidText(&allowed->SidStart));
    }
  }
  ::LocalFree(descriptor);
  return admitted;
}

// Files made private in a folder that everybody may read admit nobody but
// their owner, the system and the administrators, whichever call made them
// and also when one replaces a public file.
TEST(FileSystemWin32AccessTest, PrivateFilesAdmitOnlyTheOwnerTheSystemAndTheAdministrators) {
  FileSystem& files = DefaultFileSystem();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("qv-fs-public-" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string at = folder.generic_string() + "/";
  ASSERT_TRUE(files.WriteWhole(at + "replaced", "public", kPublicFileMode).IsOk());
  ASSERT_TRUE(files.WriteWhole(at + "whole", "x", kPrivateFileMode).IsOk());
  ASSERT_TRUE(files.WriteAtomically(at + "atomic", "x", kPrivateFileMode).IsOk());
  ASSERT_TRUE(files.WriteAtomically(at + "replaced", "x", kPrivateFileMode).IsOk());
  ASSERT_TRUE(files.CreateExclusively(at + "exclusive", "x", kPrivateFileMode).IsOk());
  for (const char* name : {"whole", "atomic", "replaced", "exclusive"}) {
    SCOPED_TRACE(name);
    std::string owner;
    const std::set<std::string> admitted = AdmittedBy(at + name, &owner);
    EXPECT_FALSE(admitted.empty());
    // The system, the administrators, the owner's rights (Wine names the
    // owner instead).
    const std::set<std::string> allowed = {"S-1-5-18", "S-1-5-32-544", "S-1-3-4", owner};
    for (const std::string& sid : admitted) EXPECT_EQ(allowed.count(sid), 1u) << sid;
  }
  std::filesystem::remove_all(folder);
}

TEST_F(FileSystemWin32Test, AFileWasModifiedWhenItWasWritten) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(m_files.WriteWhole(Path("stamped"), "x", kPublicFileMode).IsOk());
  int64_t seconds = 0;
  ASSERT_TRUE(m_files.ModifiedAt(Path("stamped"), &seconds).IsOk());
  // Seconds since 1970 as on Linux (not 1601, not milliseconds): near now.
  EXPECT_LE(std::abs(seconds - now), 3600);
  EXPECT_EQ(m_files.ModifiedAt(Path("absent"), &seconds).ErrorNumber(), ENOENT);
}

TEST_F(FileSystemWin32Test, ReadingAFolderOrAMissingFileSaysWhy) {
  std::string read = "old";
  const FileStatus missing = m_files.ReadAll(Path("absent"), &read);
  EXPECT_EQ(missing.ErrorNumber(), ENOENT);
  EXPECT_EQ(missing.Text(), "open " + Path("absent") + ": No such file or directory");
  EXPECT_EQ(read, "");
  EXPECT_EQ(m_files.ReadAll(m_folder, &read).ErrorNumber(), EISDIR);
}

TEST_F(FileSystemWin32Test, OnlyTheFirstOfTwoExclusiveCreatesOrRenamesWins) {
  ASSERT_TRUE(m_files.CreateExclusively(Path("spool.1"), "first", kPrivateFileMode).IsOk());
  const FileStatus second = m_files.CreateExclusively(Path("spool.1"), "second", kPrivateFileMode);
  EXPECT_TRUE(second.IsAlreadyExists()) << second.Text();
  ASSERT_TRUE(m_files.WriteWhole(Path("spool.2"), "other", kPrivateFileMode).IsOk());
  EXPECT_TRUE(m_files.RenameWithoutReplacing(Path("spool.2"), Path("spool.1")).IsAlreadyExists());
  ASSERT_TRUE(m_files.RenameWithoutReplacing(Path("spool.2"), Path("spool.3")).IsOk());
  std::string read;
  ASSERT_TRUE(m_files.ReadAll(Path("spool.1"), &read).IsOk());
  EXPECT_EQ(read, "first");
  EXPECT_EQ(Names(), (std::vector<std::string>{"spool.1", "spool.3"}));
}

// Names come back with "/" whichever separator the path used, so that a
// resolved file is compared with a resolved folder like with like.
TEST_F(FileSystemWin32Test, ReadWithinServesOnlyFilesUnderTheFolder) {
  std::string webRoot;
  ASSERT_TRUE(m_files.MakePrivateFolder("qv-fs-root", &webRoot).IsOk());
  std::string root;
  ASSERT_TRUE(m_files.ResolvePath(webRoot, &root).IsOk());
  EXPECT_EQ(root.find('\\'), std::string::npos) << root;
  root += "/";
  ASSERT_TRUE(m_files.WriteWhole(webRoot + "/page.xsl", "inside", kPublicFileMode).IsOk());
  ASSERT_TRUE(m_files.WriteWhole(Path("secret"), "outside", kPublicFileMode).IsOk());
  std::string resolved;
  std::string bytes;
  ASSERT_TRUE(m_files.ReadWithin(webRoot + "\\page.xsl", root, &resolved, &bytes).IsOk());
  EXPECT_EQ(bytes, "inside");
  EXPECT_EQ(resolved, root + "page.xsl");
  const std::string sibling = m_folder.substr(m_folder.rfind('/') + 1);
  for (const std::string& escape :
       {webRoot + "/../" + sibling + "/secret", Path("secret")}) {
    SCOPED_TRACE(escape);
    EXPECT_EQ(m_files.ReadWithin(escape, root, &resolved, &bytes).ErrorNumber(), EACCES);
    EXPECT_EQ(bytes, "");
  }
  EXPECT_TRUE(m_files.RemoveFolder(webRoot).IsOk());
}

}  // namespace
}  // namespace qv
