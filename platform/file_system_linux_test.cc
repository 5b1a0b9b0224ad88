/*
 * Checks the file system from DefaultFileSystem() against the real one: contents, permission bits,
 * names left in a folder, and error numbers or texts. Tests arrange and inspect files through the
 * fixture's TempFolder or the standard library and act through m_files, so a fault in the code
 * under test cannot hide itself. Saves are raced by threads and exclusive creation by forked
 * processes. ReadWithin runs twice, on the Linux implementation and on the base class's default,
 * which a small forwarding class makes reachable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

#include "platform/file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class FileSystemLinuxTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return m_folder.PathOf(name); }
  std::string Read(const std::string& name) const { return m_folder.Read(name); }
  void Write(const std::string& name, const std::string& text) { m_folder.Write(name, text); }
  std::vector<std::string> Names() const { return m_folder.Names(); }
  // Uses lstat, so a link would give its own bits and not those of its target. The mask 07777
  // drops the file type; a name that cannot be examined gives 0.
  unsigned ModeOf(const std::string& name) const {
    struct stat status {};
    return ::lstat(PathOf(name).c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }

  TempFolder m_folder;
  // The one object of the process, shared by the tests. It has no data members, so nothing carries
  // over from one test to the next.
  FileSystem& m_files = DefaultFileSystem();
};

TEST_F(FileSystemLinuxTest, WriteAtomicallyCreatesAndReplacesWholeFiles) {
  const std::string path = PathOf("settings.conf");
  ASSERT_TRUE(m_files.WriteAtomically(path, "first version, longer\n", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "first version, longer\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, "second\n", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "second\n");
  ASSERT_TRUE(m_files.WriteAtomically(path, "", kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), "");
  // The length is passed because the text holds a zero byte: built from the literal alone, the
  // string would end after "a".
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(m_files.WriteAtomically(path, binary, kPublicFileMode));
  EXPECT_EQ(Read("settings.conf"), binary);
  // A temporary file that one of the four saves failed to rename away would appear here as a
  // second name.
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, WriteAtomicallyKeepsThePermissionBitsButNarrowsAPrivateFile) {
  const std::string path = PathOf("settings.conf");
  Write("settings.conf", "old");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read);
  ASSERT_TRUE(m_files.WriteAtomically(path, "new", kPublicFileMode));
  // The old file's 0640 wins over the 0644 asked for: KeptMode masks bits only when the new mode
  // grants group and others nothing, and 0644 & 077 is 044.
  EXPECT_EQ(ModeOf("settings.conf"), 0640u);
  // A secret's file loses what group and others could do, and keeps the rest.
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(m_files.WriteAtomically(path, "secret", kPrivateFileMode));
  // 0444 without the bits in 077 is 0400; the owner does not gain the write bit of 0600. A file
  // its owner may not write can still be replaced, because the bytes go to a new file and the
  // rename needs write access to the folder only.
  EXPECT_EQ(ModeOf("settings.conf"), 0400u);
}

// The package's program folder links the settings to the service's folder:
// a write through such a link replaces the file it leads to (made when it
// does not exist yet), in that file's folder, and the link stays a link.
TEST_F(FileSystemLinuxTest, WriteAtomicallyThroughALinkReplacesTheFileItLeadsTo) {
  fs::create_directory(PathOf("state"));
  fs::create_directory(PathOf("program"));
  fs::create_symlink(PathOf("state/users.conf"), PathOf("program/users.conf"));
  fs::create_symlink("users.conf", PathOf("program/relative.conf"));
  // Three links lie between this name and the file: chain.conf, program/relative.conf and
  // program/users.conf. The middle one holds just "users.conf", which must be taken from the
  // folder of that link, not from the working directory.
  fs::create_symlink(PathOf("program/relative.conf"), PathOf("chain.conf"));
  struct Case {
    const char* through;
    const char* text;
  };
  // The order matters: the first case finds state/users.conf missing and makes it, and each later
  // one replaces what the case before it left.
  const Case cases[] = {
      {"program/users.conf", "made through a dangling link"},
      {"program/users.conf", "replaced through the link"},
      {"chain.conf", "replaced through a chain with a relative link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.through);
    const FileStatus status = m_files.WriteAtomically(PathOf(c.through), c.text,
                                                      kPrivateFileMode);
    ASSERT_TRUE(status) << status.Text();
    EXPECT_EQ(Read("state/users.conf"), c.text);
    EXPECT_EQ(ModeOf("state/users.conf"), 0600u);
    EXPECT_TRUE(fs::is_symlink(PathOf("program/users.conf")));
    EXPECT_TRUE(fs::is_symlink(PathOf("program/relative.conf")));
    EXPECT_TRUE(fs::is_symlink(PathOf("chain.conf")));
    EXPECT_EQ(Names(), (std::vector<std::string>{"chain.conf", "program", "state"}));
    // One entry in state and two in program: the temporary file is made beside the final target
    // and renamed there, so neither folder keeps an extra name.
    EXPECT_EQ(std::distance(fs::directory_iterator(PathOf("state")), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(PathOf("program")), fs::directory_iterator()),
              2);
  }
  // Links that lead round in a circle are refused, and nothing is written.
  fs::create_symlink(PathOf("loop-b"), PathOf("loop-a"));
  fs::create_symlink(PathOf("loop-a"), PathOf("loop-b"));
  // FinalName follows at most forty links and then gives ELOOP, which happens before any temporary
  // file is made.
  EXPECT_EQ(m_files.WriteAtomically(PathOf("loop-a"), "x", kPublicFileMode).ErrorNumber(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(PathOf("loop-a")));
}

TEST_F(FileSystemLinuxTest, ANewFileGetsTheModeTheCallerAsksFor) {
  ASSERT_TRUE(m_files.WriteAtomically(PathOf("mail.conf"), "secret", kPrivateFileMode));
  // No old file lends its bits here, so the mode is the one passed to open, and a common umask
  // such as 022 takes nothing from 0600.
  EXPECT_EQ(ModeOf("mail.conf"), 0600u);
  // A stale public temporary file does not lend its bits to a private file.
  Write("other.conf.tmp", "stale");
  fs::permissions(PathOf("other.conf.tmp"), fs::perms::all);
  ASSERT_TRUE(m_files.WriteAtomically(PathOf("other.conf"), "secret", kPrivateFileMode));
  EXPECT_EQ(ModeOf("other.conf") & 0077, 0u);
}

// Whatever a crash or an intruder left under the old fixed temporary name
// (a file, a folder, a link) neither blocks a save nor is written through.
TEST_F(FileSystemLinuxTest, WhatLiesUnderAnOldTemporaryNameDoesNotBlockASave) {
  const std::string path = PathOf("settings.conf");
  Write("victim", "untouched");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"file", [this](const std::string& at) { Write(fs::path(at).filename(), "half writ"); }},
      {"folder", [](const std::string& at) { fs::create_directory(at); }},
      {"link", [this](const std::string& at) { fs::create_symlink(PathOf("victim"), at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("settings.conf", "complete");
    c.make(path + ".tmp");
    const FileStatus status = m_files.WriteAtomically(path, "next", kPublicFileMode);
    EXPECT_TRUE(status) << status.Text();
    EXPECT_EQ(Read("settings.conf"), "next");
    // In the link case, a save that opened the fixed name would have written "next" into this
    // file.
    EXPECT_EQ(Read("victim"), "untouched");
    // The leftover is expected to stay: a save uses random names of its own and removes only the
    // file it made itself.
    EXPECT_EQ(Names(), (std::vector<std::string>{"settings.conf", "settings.conf.tmp", "victim"}));
    // Clears the name so that the next case can put its own kind of leftover there. For the link
    // this removes the link and not the victim.
    fs::remove(path + ".tmp");
  }
}

TEST_F(FileSystemLinuxTest, SavesRacingOnOnePathEachLeaveAWholeFile) {
  const std::string path = PathOf("settings.conf");
  // The texts differ in both letter and length, so a mixture of the two, or a cut-off one, equals
  // neither.
  const std::string first(20000, 'a');
  const std::string second(30000, 'b');
  std::atomic<int> failures{0};
  // The lambda captures the test's locals by reference, so both threads must be joined before the
  // test returns. Failures are counted in an atomic because both threads may add to it at once.
  auto saver = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      if (!m_files.WriteAtomically(path, text, kPublicFileMode)) ++failures;
    }
  };
  std::thread one(saver, first);
  std::thread two(saver, second);
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string result = Read("settings.conf");
  EXPECT_TRUE(result == first || result == second) << result.size();
  // A hundred saves leave one name. Each thread draws its temporary names from a random generator
  // of its own, and O_EXCL makes a save try another name if one is taken.
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, AFailedWriteLeavesTheOldFileAndSaysWhy) {
  const std::string missing = PathOf("missing/settings.conf");
  const FileStatus status = m_files.WriteAtomically(missing, "x", kPublicFileMode);
  EXPECT_EQ(status.ErrorNumber(), ENOENT);
  // The message names the temporary file because opening it is the first step to fail. FinalName
  // lets the missing folder pass: when lstat fails, it takes the name as one that need not exist
  // yet.
  EXPECT_TRUE(std::regex_match(status.Text(),
                               std::regex("open .*/missing/settings\\.conf\\.tmp-[A-Za-z0-9]{12}: "
                                          "No such file or directory")))
      << status.Text();
  EXPECT_FALSE(fs::exists(PathOf("missing")));
  // An empty path is refused before anything else. Without that check, a temporary file beginning
  // with ".tmp-" would first be made in the working directory.
  EXPECT_EQ(m_files.WriteAtomically("", "x", kPublicFileMode).Text(),
            "write (no file name): No such file or directory");
}

TEST_F(FileSystemLinuxTest, AFolderInThePlaceOfTheFileIsNotReplaced) {
  const std::string path = PathOf("settings.conf");
  fs::create_directory(path);
  // Everything up to the rename succeeds here, since the temporary file is a sibling of the
  // folder. Only rename refuses to put a file over a folder, so this also covers the clean-up
  // after a late failure.
  const FileStatus status = m_files.WriteAtomically(path, "x", kPublicFileMode);
  EXPECT_EQ(status.ErrorNumber(), EISDIR);
  EXPECT_TRUE(std::regex_match(status.Text(),
                               std::regex("rename .*settings\\.conf\\.tmp-\\w{12}: Is a directory")))
      << status.Text();
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.conf"});
}

TEST_F(FileSystemLinuxTest, WriteWholeDoesNotFollowALink) {
  Write("victim", "untouched");
  fs::create_symlink(PathOf("victim"), PathOf("page.xml"));
  // O_NOFOLLOW makes the open itself fail on a link, so O_TRUNC never reaches the file behind it.
  EXPECT_FALSE(m_files.WriteWhole(PathOf("page.xml"), "x", kPublicFileMode));
  EXPECT_EQ(Read("victim"), "untouched");
}

// Only regular files are read: anything else fails at once, without
// blocking (a FIFO) or reading for ever (a device).
TEST_F(FileSystemLinuxTest, ReadAllReadsOnlyRegularFiles) {
  Write("plain", "text");
  fs::create_symlink(PathOf("plain"), PathOf("to-plain"));
  fs::create_directory(PathOf("folder"));
  // Nobody opens the other end of this FIFO, so an open for reading without O_NONBLOCK would hang
  // the test.
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // The link is followed, so the refusal has to come from fstat on what was opened: a character
  // device, hence EINVAL.
  fs::create_symlink("/dev/zero", PathOf("zero"));
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"plain", 0}, {"to-plain", 0}, {"folder", EISDIR}, {"fifo", EINVAL}, {"zero", EINVAL},
      {"nothing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with old text so that the check below shows a failed read emptying the result, even
    // when the file could not be opened.
    std::string bytes = "stale";
    const FileStatus status = m_files.ReadAll(PathOf(c.name), &bytes);
    EXPECT_EQ(status.ErrorNumber(), c.error) << status.Text();
    EXPECT_EQ(bytes, c.error == 0 ? "text" : "");
    std::string capped;
    EXPECT_EQ(m_files.ReadRegularFile(PathOf(c.name), 100, &capped).ErrorNumber(), c.error);
  }
}

// Gives the last line up to its first ":". The search starts at size() - 2 to pass over the final
// newline: in "a:1\nb:2\n" it starts at 6, finds the newline at 3, and the result is "b". With a
// single line nothing is found, and npos + 1 wraps to 0, the start of the text. Without a ":" the
// rest of the text is returned. The text needs at least two characters.
std::string LastLineStart(const std::string& text) {
  const std::size_t start = text.rfind('\n', text.size() - 2) + 1;
  return text.substr(start, text.find(':', start) - start);
}

// Files whose size says other than what they hold: /proc's say 0 and come
// a page per read (this process's maps fill several), /sys's say a page and
// hold a line. Each is read to its end.
TEST_F(FileSystemLinuxTest, ReadAllReadsFilesWhoseSizeIsNotTheirLength) {
  struct Case {
    const char* path;
    std::size_t compared;  // what stays the same between two reads
  };
  // The lengths say how much of the start must agree: the five characters "Name:" of the status,
  // nothing of the maps, which may change between the two reads, and the whole line of processors.
  const Case cases[] = {
      {"/proc/self/status", 5},
      {"/proc/self/maps", 0},
      {"/sys/devices/system/cpu/online", std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ifstream in(c.path);
    // Skipping returns from the whole test, so the cases after a missing file are not run either.
    if (!in) GTEST_SKIP() << c.path << " is not there";
    const std::string expected((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::string bytes;
    ASSERT_TRUE(m_files.ReadAll(c.path, &bytes));
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.substr(0, c.compared), expected.substr(0, c.compared));
    // Whole: not cut at a page, ending in the same last line (up to its
    // first ":", as a count may move there).
    EXPECT_GT(bytes.size() + 512, expected.size());
    EXPECT_EQ(LastLineStart(bytes), LastLineStart(expected));
  }
}

TEST_F(FileSystemLinuxTest, ReadRegularFileRefusesAFileOverTheLimit) {
  const std::string text(20000, 'x');
  Write("big", text);
  std::string bytes;
  // A limit equal to the size still admits the file. The first read then asks for 20001 bytes and
  // gets 20000, which proves the end without a second read.
  for (std::size_t limit : {std::size_t{20000}, std::size_t{30000}}) {
    SCOPED_TRACE(limit);
    EXPECT_TRUE(m_files.ReadRegularFile(PathOf("big"), limit, &bytes));
    EXPECT_EQ(bytes, text);
  }
  // The first read asks for one byte more than the limit, and getting that byte is what gives
  // EFBIG: 19999 asks for 20000 bytes, 0 for one. The bytes already read are dropped.
  for (std::size_t limit : {std::size_t{0}, std::size_t{8191}, std::size_t{8192},
                            std::size_t{19999}}) {
    SCOPED_TRACE(limit);
    const FileStatus status = m_files.ReadRegularFile(PathOf("big"), limit, &bytes);
    EXPECT_EQ(status.Text(), "read " + PathOf("big") + ": File too large");
    EXPECT_EQ(bytes, "");
  }
  Write("empty", "");
  // An empty file fits a limit of 0: one byte is asked for, none comes, and that counts as the
  // end.
  EXPECT_TRUE(m_files.ReadRegularFile(PathOf("empty"), 0, &bytes));
}

TEST_F(FileSystemLinuxTest, ResolvePathFollowsLinksAndDots) {
  fs::create_directory(PathOf("root"));
  Write("root/page.htm", "p");
  fs::create_symlink(PathOf("root/page.htm"), PathOf("link.htm"));
  // The temporary folder may itself lie behind a link, so the expected name is resolved too and
  // not put together from PathOf.
  const std::string real = fs::canonical(PathOf("root/page.htm"));
  std::string resolved;
  ASSERT_TRUE(m_files.ResolvePath(PathOf("link.htm"), &resolved));
  EXPECT_EQ(resolved, real);
  ASSERT_TRUE(m_files.ResolvePath(PathOf("root/./../root/page.htm"), &resolved));
  EXPECT_EQ(resolved, real);
  EXPECT_EQ(m_files.ResolvePath(PathOf("none"), &resolved).ErrorNumber(), ENOENT);
}

// Whatever the path, the answer is the C library's realpath: the same text
// when it resolves, the same error when it does not.
TEST_F(FileSystemLinuxTest, ResolvePathAnswersAsRealpath) {
  fs::create_directories(PathOf("root/sub"));
  Write("root/sub/page.htm", "p");
  fs::create_directory_symlink(PathOf("root/sub"), PathOf("root/alias"));
  fs::create_symlink("alias/page.htm", PathOf("root/relative.htm"));
  fs::create_symlink(PathOf("root/relative.htm"), PathOf("chain.htm"));
  fs::create_symlink(PathOf("root/gone.htm"), PathOf("dangling.htm"));
  // The last four cannot be resolved: a dangling link, a missing file, a file used as a folder and
  // the empty path. For these the O_PATH open fails and the error comes from the realpath
  // fallback.
  const std::string paths[] = {
      PathOf("root/sub/page.htm"), PathOf("root/alias/page.htm"), PathOf("root/relative.htm"),
      PathOf("chain.htm"),         PathOf("root/alias"),          PathOf("root/sub/"),
      PathOf("root//sub/./page.htm"), ".",                        "/",
      PathOf("dangling.htm"),      PathOf("root/missing.htm"),    PathOf("root/sub/page.htm/x"),
      "",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    errno = 0;
    std::unique_ptr<char, decltype(&::free)> expected(::realpath(path.c_str(), nullptr), &::free);
    // Saved at once, because the calls that follow may overwrite errno.
    const int expectedError = errno;
    std::string resolved = "stale";
    const FileStatus status = m_files.ResolvePath(path, &resolved);
    if (expected) {
      ASSERT_TRUE(status) << status.Text();
      EXPECT_EQ(resolved, expected.get());
    } else {
      EXPECT_FALSE(status);
      EXPECT_EQ(status.ErrorNumber(), expectedError);
    }
  }
}

// Forwards what ReadWithin's default uses, so that the default runs on the
// real files beside the Linux implementation.
class ResolvingThenReading : public FileSystem {
 public:
  // Keeps only a reference, so `inner` must outlive this object.
  explicit ResolvingThenReading(FileSystem& inner) : m_inner(inner) {}
  bool Exists(const std::string& path) override { return m_inner.Exists(path); }
  FileStatus ReadAll(const std::string& path, std::string* bytes) override {
    return m_inner.ReadAll(path, bytes);
  }
  // Has to be forwarded: the base class would give back any existing path unchanged, and a link
  // leading out of the folder would pass the prefix check. ReadWithin is left alone, as it is what
  // this class is there to run.
  FileStatus ResolvePath(const std::string& path, std::string* resolved) override {
    return m_inner.ResolvePath(path, resolved);
  }
  // This and the remaining methods exist because they are pure virtual. They report success
  // without doing anything, so nothing can be set up through this class.
  FileStatus WriteWhole(const std::string&, std::string_view, unsigned) override { return {}; }
  FileStatus WriteAtomically(const std::string&, std::string_view, unsigned) override {
    return {};
  }
  FileStatus CreateExclusively(const std::string&, std::string_view, unsigned) override {
    return {};
  }
  FileStatus RenameWithoutReplacing(const std::string&, const std::string&) override {
    return {};
  }
  FileStatus Remove(const std::string&) override { return {}; }
  FileStatus MakePrivateFolder(const std::string&, std::string*) override { return {}; }
  FileStatus RemoveFolder(const std::string&) override { return {}; }
  FileStatus ListFolder(const std::string&, std::vector<std::string>*) override { return {}; }

 private:
  FileSystem& m_inner;
};

TEST_F(FileSystemLinuxTest, ReadWithinReadsOnlyFilesWhoseRealNameIsInTheFolder) {
  fs::create_directories(PathOf("root/sub"));
  Write("root/sub/page.htm", "page");
  Write("root/empty.htm", "");
  Write("secret", "not for the web");
  fs::create_symlink(PathOf("root/sub/page.htm"), PathOf("root/link.htm"));
  fs::create_symlink(PathOf("secret"), PathOf("root/out.htm"));
  // Makes root/up/secret a path that is spelled under root but leads out of it through a folder
  // link, not through its last component.
  fs::create_directory_symlink(m_folder.Path(), PathOf("root/up"));
  fs::create_directory_symlink(PathOf("root/sub"), PathOf("root/alias"));
  ASSERT_EQ(::mkfifo(PathOf("root/fifo").c_str(), 0600), 0);
  // Paths spelled from the real name of the folder, as the console spells
  // them, so that plain ones need no lookup of their name.
  const std::string base = fs::canonical(m_folder.Path()).string() + "/";
  // The ending "/" is part of the contract of ReadWithin, which compares prefixes: without it a
  // sibling such as "root2" would count as inside.
  const std::string root = base + "root/";
  const std::string page = root + "sub/page.htm";
  struct Case {
    const char* name;
    int error;
    std::string resolved;  // when it resolves
    const char* bytes;
  };
  // On Linux the cases take both ways. Names without links, such as root/empty.htm, open directly.
  // Those with "..", "." or an empty segment are not plain, and those with a link fail the direct
  // open, so both are opened normally and judged by the system's name for the opened file. The
  // folder and the FIFO lie inside root and are refused only when read.
  const Case cases[] = {
      {"root/sub/page.htm", 0, page, "page"},
      {"root/link.htm", 0, page, "page"},
      {"root/sub/../sub/page.htm", 0, page, "page"},
      {"root//sub/./page.htm", 0, page, "page"},
      {"root/alias/page.htm", 0, page, "page"},
      {"root/empty.htm", 0, root + "empty.htm", ""},
      {"root/out.htm", EACCES, "", ""},
      {"root/up/secret", EACCES, "", ""},
      {"root/sub", EISDIR, root + "sub", ""},
      {"root/fifo", EINVAL, root + "fifo", ""},
      {"root/none.htm", ENOENT, "", ""},
  };
  ResolvingThenReading byDefault(m_files);
  // The cast gives both list elements the same type, which the braced list in a range-for needs.
  for (FileSystem* files : {&m_files, static_cast<FileSystem*>(&byDefault)}) {
    SCOPED_TRACE(files == &m_files ? "Linux" : "default");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string resolved;
      std::string bytes = "stale";
      const FileStatus status = files->ReadWithin(base + c.name, root, &resolved, &bytes);
      EXPECT_EQ(status.ErrorNumber(), c.error) << status.Text();
      // Holds for the refused cases too: "stale" must be gone, so no caller can take old bytes for
      // the content of a refused file.
      EXPECT_EQ(bytes, c.bytes);
      if (!c.resolved.empty()) {
        EXPECT_EQ(resolved, c.resolved);
      }
    }
  }
}

TEST_F(FileSystemLinuxTest, WriteWholeCreatesAndTruncates) {
  const std::string path = PathOf("controllers.xml");
  ASSERT_TRUE(m_files.WriteWhole(path, "a longer first text", kPrivateFileMode));
  EXPECT_EQ(ModeOf("controllers.xml"), 0600u);
  ASSERT_TRUE(m_files.WriteWhole(path, "short", kPublicFileMode));
  EXPECT_EQ(Read("controllers.xml"), "short");
  // The second write asked for 0644, but open uses its mode only for a file it creates, so the
  // 0600 of the first write stays.
  EXPECT_EQ(ModeOf("controllers.xml"), 0600u);
  EXPECT_EQ(m_files.WriteWhole(PathOf("no/x.xml"), "x", kPublicFileMode).Text(),
            "open " + PathOf("no/x.xml") + ": No such file or directory");
}

TEST_F(FileSystemLinuxTest, RenameWithoutReplacingRefusesAnExistingTarget) {
  const std::string from = PathOf("a");
  const std::string to = PathOf("b");
  Write("a", "A");
  Write("b", "B");
  // Both ways of renaming give EEXIST here: renameat2 with RENAME_NOREPLACE, and the hard link
  // used where the file system lacks that flag.
  const FileStatus refused = m_files.RenameWithoutReplacing(from, to);
  EXPECT_TRUE(refused.IsAlreadyExists());
  EXPECT_EQ(refused.Text(), "rename " + from + ": File exists");
  EXPECT_EQ(Read("a"), "A");
  EXPECT_EQ(Read("b"), "B");
  fs::remove(to);
  EXPECT_TRUE(m_files.RenameWithoutReplacing(from, to));
  EXPECT_EQ(Read("b"), "A");
  EXPECT_FALSE(m_files.Exists(from));
  EXPECT_FALSE(m_files.RenameWithoutReplacing(PathOf("missing"), PathOf("c")));
}

TEST_F(FileSystemLinuxTest, ExistsAndReadAll) {
  const std::string path = PathOf("f");
  std::string bytes = "stale";
  EXPECT_FALSE(m_files.Exists(path));
  EXPECT_EQ(m_files.ReadAll(path, &bytes).Text(), "open " + path + ": No such file or directory");
  Write("f", std::string(20000, 'z'));
  EXPECT_TRUE(m_files.Exists(path));
  ASSERT_TRUE(m_files.ReadAll(path, &bytes));
  EXPECT_EQ(bytes, std::string(20000, 'z'));
  fs::create_symlink(PathOf("nowhere"), PathOf("dangling"));
  // Exists asks lstat, so a link counts even when its target does not exist; ReadAll would fail on
  // the same name.
  EXPECT_TRUE(m_files.Exists(PathOf("dangling")));
  // A folder can be opened for reading, so EISDIR comes from the check of the file type after the
  // open.
  EXPECT_EQ(m_files.ReadAll(m_folder.PathOf(""), &bytes).ErrorNumber(), EISDIR);
}

TEST_F(FileSystemLinuxTest, CreateExclusivelyMakesTheFileOnceWithItsMode) {
  const std::string path = PathOf("key");
  ASSERT_TRUE(m_files.CreateExclusively(path, "first key", kPrivateFileMode));
  EXPECT_EQ(ModeOf("key"), 0600u);
  const FileStatus again = m_files.CreateExclusively(path, "second key", kPrivateFileMode);
  EXPECT_TRUE(again.IsAlreadyExists());
  EXPECT_EQ(again.Text(), "create " + path + ": File exists");
  EXPECT_EQ(Read("key"), "first key");
  // The file is written under a temporary name and then linked to "key", so for a moment it has
  // two names. Only "key" may remain.
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
  EXPECT_FALSE(m_files.CreateExclusively(PathOf("no/key"), "k", kPrivateFileMode));
}

TEST_F(FileSystemLinuxTest, OfProcessesCreatingAtOnceExactlyOneWins) {
  constexpr int kProcesses = 8;
  const std::string path = PathOf("key");
  std::vector<pid_t> children;
  for (int n = 0; n < kProcesses; ++n) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the test and the
    // fixture's clean-up in a second process. Its status tells the parent the outcome: 0 for made,
    // 1 for already there, 2 for another failure.
    if (child == 0) {
      const FileStatus made =
          m_files.CreateExclusively(path, "key of " + std::to_string(n), kPrivateFileMode);
      ::_exit(made ? 0 : made.IsAlreadyExists() ? 1 : 2);
    }
    children.push_back(child);
  }
  int winners = 0;
  int losers = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++winners;
    if (WEXITSTATUS(status) == 1) ++losers;
  }
  EXPECT_EQ(winners, 1);
  // A child that ended with 2 is counted on neither side, so an unexpected failure leaves fewer
  // than seven losers and shows here.
  EXPECT_EQ(losers, kProcesses - 1);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  // Which child wins is left open.
  EXPECT_EQ(Read("key").rfind("key of ", 0), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"key"});
}

TEST_F(FileSystemLinuxTest, RemoveTakesFilesOnly) {
  Write("f", "x");
  fs::create_directory(PathOf("d"));
  EXPECT_TRUE(m_files.Remove(PathOf("f")));
  EXPECT_EQ(m_files.Remove(PathOf("f")).ErrorNumber(), ENOENT);
  // unlink does not remove folders, even empty ones; RemoveFolder is there for them.
  EXPECT_FALSE(m_files.Remove(PathOf("d")));
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
}

TEST_F(FileSystemLinuxTest, PrivateFoldersAreOwnerOnlyAndNewEachTime) {
  std::string first;
  std::string second;
  ASSERT_TRUE(m_files.MakePrivateFolder("qvtest-private", &first));
  ASSERT_TRUE(m_files.MakePrivateFolder("qvtest-private", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).filename().string().rfind("qvtest-private-", 0), 0u);
  EXPECT_EQ(fs::status(first).permissions(), fs::perms::owner_all);
  // A file inside a subfolder makes sure that RemoveFolder works through the whole tree, as
  // removing a folder alone fails unless it is empty.
  fs::create_directories(first + "/sub");
  ASSERT_TRUE(m_files.WriteWhole(first + "/sub/f", "x", kPublicFileMode));
  EXPECT_TRUE(m_files.RemoveFolder(first));
  EXPECT_TRUE(m_files.RemoveFolder(second));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(FileSystemLinuxTest, APrivateFolderThatCannotBeMadeSaysWhy) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the text that getenv pointed to. After that `old`
  // serves only to tell whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", PathOf("absent").c_str(), 1);
  std::string path = "untouched";
  const FileStatus status = m_files.MakePrivateFolder("qvtest", &path);
  // The environment belongs to the whole process, so it is put back before the checks. A variable
  // that was not set is removed again instead of being left empty.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The message shows the pattern with its X characters, because the error is built from an
  // unchanged copy and not from the buffer given to mkdtemp.
  EXPECT_EQ(status.Text(), "mkdtemp " + PathOf("absent") + "/qvtest-XXXXXX: No such file or directory");
  EXPECT_EQ(path, "untouched");
}

TEST_F(FileSystemLinuxTest, ListFolderGivesSortedNames) {
  Write("b", "");
  Write("a", "");
  Write("c/d", "");
  // An old entry shows that the list is replaced and not added to. The expected names hold "c" but
  // not "d", since only the folder itself is listed and not what lies below it.
  std::vector<std::string> names = {"stale"};
  ASSERT_TRUE(m_files.ListFolder(m_folder.PathOf(""), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m_files.ListFolder(PathOf("none"), &names).Text(),
            "opendir " + PathOf("none") + ": No such file or directory");
}

}  // namespace
}  // namespace qv
