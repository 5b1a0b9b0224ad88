/*
 * Exercises the settings store through its public operations and checks the exact text it leaves
 * in the file, the calls it makes on the file system and the notices it prints. One fixture works
 * on a real temporary folder behind a fault injector, the other on an in-memory file system behind
 * the same injector. In both, replacing the store object stands for a restart of the service: the
 * old store saves what is pending, and the new one reads the file at its first get, set or load. A
 * small subclass that overrides the text operations shows which calls the typed operations make.
 */
#include "console/config_store.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/memory_file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, so expectations compare exact bytes. A file
// that does not exist reads as an empty string, not as an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // caller's next step. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Files in `folder` whose names start with `prefix`.
std::vector<fs::path> FilesStartingWith(const fs::path& folder,
                                        const std::string& prefix) {
  // The order of the result is whatever the directory iteration gives, so a caller that expects
  // several files must compare them without regard to order.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // "starts with" test.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A file in the settings file's place that used to crash or hang the
// start-up, and the reason its line gives ("%" stands for the path).
struct UnsafeFileCase {
  const char* what;
  // Puts the offending object at the given path. The place must be free, since some cases create a
  // folder, a FIFO or a link there.
  std::function<void(const fs::path&)> make;
  const char* reason;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  // The path has to be set before ResetStore, which hands it to the new store.
  ConfigStoreTest() {
    m_file = m_folder.PathOf("qvrlbnsvr.conf");
    ResetStore();
  }

  // A new store on the same file, as after a restart of the service.
  void ResetStore() {
    // Destroying the old store first lets its destructor write unsaved changes before the new
    // store exists. A test that writes the file by hand and then resets therefore relies on the
    // old store having nothing pending, or its save would overwrite the hand-written text.
    m_store.reset();
    m_store = std::make_unique<ConfigStore>(m_files);
    // Only the name is stored here; the file is read at the first get, set or Load. A test may
    // thus create the file after the fixture is built.
    m_store->SetFileName(m_file.string());
    m_store->SetNoticeSink(
        [this](const std::string& line) { m_notices.push_back(line); });
  }

  std::string FileText() const { return ReadText(m_file); }

  void ExpectEachSetAside(const std::vector<UnsafeFileCase>& cases);

  // The text of a leaf as a 256-byte GetString gives it.
  std::string Text(const char* path, const char* name) {
    // A leaf of up to 255 characters fits; a longer one comes back as an empty string, which
    // differs from "<missing>". For an element with several children only the first text or name
    // is returned, because the conversion to a string stops at the first zero.
    char buffer[256];
    if (!m_store->GetString(path, name, buffer, sizeof buffer)) {
      return "<missing>";
    }
    return buffer;
  }

  TempFolder m_folder;
  fs::path m_file;
  // Passes calls on to the real file system, so files really appear in the folder, while the tests
  // can count the calls and make chosen ones fail.
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::vector<std::string> m_notices;
  // Declared last so that it is destroyed first: its destructor may still save through m_files
  // into m_folder and report to m_notices, and these must be alive then.
  std::unique_ptr<ConfigStore> m_store;
};

// What the service does at start-up for each controller found: read both
// ports and store the defaults that are missing.
void StartUpWithControllers(ConfigStore& store, int count) {
  for (int n = 0; n < count; ++n) {
    const std::string path = "/root/controller" + std::to_string(n);
    uint16_t port = 0;
    // The default is stored only when the get fails. A port already in the file stays, whatever
    // its value, and causes no write. For controller 1 the defaults are 7422 (1cfe) and 7424
    // (1d00).
    if (!store.GetShort(path.c_str(), "httpport", &port)) {
      store.SetShort(path.c_str(), "httpport",
                     static_cast<uint16_t>(7412 + 10 * n));
    }
    if (!store.GetShort(path.c_str(), "cliport", &port)) {
      store.SetShort(path.c_str(), "cliport",
                     static_cast<uint16_t>(7414 + 10 * n));
    }
  }
}

TEST_F(ConfigStoreTest, FirstStartWithTwoControllersWritesDefaultPorts) {
  StartUpWithControllers(*m_store, 2);
  EXPECT_EQ(FileText(),
            "<root>\n"
            "    <controller0>\n"
            "        <httpport>1cf4</httpport>\n"
            "        <cliport>1cf6</cliport>\n"
            "    </controller0>\n"
            "    <controller1>\n"
            "        <httpport>1cfe</httpport>\n"
            "        <cliport>1d00</cliport>\n"
            "    </controller1>\n"
            "</root>\n");
  // Two controllers with two missing ports each make four sets, and without an open DeferredSave
  // each set writes the whole file.
  EXPECT_EQ(m_files.Count("WriteAtomically"), 4);
  EXPECT_TRUE(m_notices.empty());
}

TEST_F(ConfigStoreTest, SecondStartFindsThePortsAndWritesNothing) {
  StartUpWithControllers(*m_store, 2);
  const std::string written = FileText();
  ResetStore();
  // Drops the record of the first start's four writes, so that the count below covers the second
  // start alone.
  m_files.ClearCalls();
  StartUpWithControllers(*m_store, 2);
  uint16_t port = 0;
  ASSERT_TRUE(m_store->GetShort("/root/controller1", "httpport", &port));
  EXPECT_EQ(port, 7422);
  // Returns true because nothing is marked changed; the count of 0 below shows that this call did
  // not write either.
  ASSERT_TRUE(m_store->SaveIfDirty());
  EXPECT_EQ(m_files.Count("WriteAtomically"), 0);
  EXPECT_EQ(FileText(), written);
}

// A reload takes what an administrator wrote into the file; a file that no
// longer parses, or is gone, leaves the running settings alone, and nothing
// is set aside for it.
TEST_F(ConfigStoreTest, AReloadTakesTheFileOrKeepsWhatRuns) {
  // Leaves the store loaded and with nothing unsaved. Both matter: Reload on a store not yet
  // loaded does a first load, which does set bad files aside, and with unsaved changes it refuses.
  StartUpWithControllers(*m_store, 1);
  WriteText(m_file, "<root><controller0><httpport>1d08</httpport></controller0></root>\n");
  std::string cause;
  EXPECT_TRUE(m_store->Reload(&cause));
  EXPECT_EQ(Text("/root/controller0", "httpport"), "1d08");
  // A reload replaces the whole document and merges nothing, so a setting that the new file lacks
  // is gone from memory too.
  EXPECT_EQ(Text("/root/controller0", "cliport"), "<missing>");

  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* cause;
  } cases[] = {
      {"malformed", [&] { WriteText(m_file, "<root><controller0>"); }, "Error reading Element value."},
      {"gone", [&] { fs::remove(m_file); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    cause.clear();
    // The two cases fail at different points. The malformed text has already replaced the document
    // when the parse fails, so the store puts back the copy it took; the missing file fails at the
    // read, before the document is touched.
    EXPECT_FALSE(m_store->Reload(&cause));
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    EXPECT_EQ(Text("/root/controller0", "httpport"), "1d08");
  }
  // The last case removed the settings file, so an empty folder proves that no ".bad-" file was
  // made. This needs "gone" to stay the last case.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder.Path()), fs::directory_iterator()),
            0);
  EXPECT_TRUE(m_notices.empty());
}

TEST_F(ConfigStoreTest, NothingFoundAndNothingChangedCreatesNoFile) {
  uint16_t port = 1;
  EXPECT_FALSE(m_store->GetShort("/root", "configport", &port));
  EXPECT_EQ(port, 1);
  StartUpWithControllers(*m_store, 0);
  EXPECT_TRUE(m_store->SaveIfDirty());
  // The destructor also tries to save. With no set made, the store is not marked changed, so even
  // this leaves no file.
  m_store.reset();
  EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(ConfigStoreTest, EverySetIsWrittenAtOnce) {
  ASSERT_TRUE(m_store->SetShort("/root/controller1", "httpport", 7422));
  // The file is compared without a SaveIfDirty in between: the set itself has written it by the
  // time it returns.
  EXPECT_EQ(FileText(),
            "<root>\n"
            "    <controller1>\n"
            "        <httpport>1cfe</httpport>\n"
            "    </controller1>\n"
            "</root>\n");
}

TEST_F(ConfigStoreTest, SettingAnExistingValueReplacesItInPlace) {
  StartUpWithControllers(*m_store, 2);
  ASSERT_TRUE(m_store->SetShort("/root/controller0", "httpport", 8080));
  EXPECT_EQ(FileText(),
            "<root>\n"
            "    <controller0>\n"
            "        <httpport>1f90</httpport>\n"
            "        <cliport>1cf6</cliport>\n"
            "    </controller0>\n"
            "    <controller1>\n"
            "        <httpport>1cfe</httpport>\n"
            "        <cliport>1d00</cliport>\n"
            "    </controller1>\n"
            "</root>\n");
}

TEST_F(ConfigStoreTest, NumbersAreStoredAsLowerCaseHexText) {
  struct Case {
    const char* kind;
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {"short", 7402, "1cea"},         {"short", 7412, "1cf4"},
      {"short", 162, "a2"},            {"short", 0, "0"},
      {"short", 65535, "ffff"},        {"byte", 7, "7"},
      {"byte", 255, "ff"},             {"int", 0x7fffffff, "7fffffff"},
      {"int", -1, "ffffffff"},         {"int", INT32_MIN, "80000000"},
      {"int", -2, "fffffffe"},         {"int", 0xabcdef, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.value));
    const std::string kind = c.kind;
    // Each round stores into the same leaf, so it also replaces the text of the round before, for
    // example "1cf4" over "1cea".
    bool stored = kind == "short"
                      ? m_store->SetShort("/root", "n", static_cast<uint16_t>(c.value))
                  : kind == "byte"
                      ? m_store->SetByte("/root", "n", static_cast<uint8_t>(c.value))
                      : m_store->SetInt("/root", "n", static_cast<int32_t>(c.value));
    ASSERT_TRUE(stored);
    EXPECT_EQ(Text("/root", "n"), c.text);
    EXPECT_NE(FileText().find(std::string("<n>") + c.text + "</n>"),
              std::string::npos);
    // The file holds no type, only hex text, so a value stored as a short or a byte can be read as
    // an int. The comparison is made unsigned: -2 is stored as "fffffffe" and must come back with
    // the same 32 bits.
    int32_t asInt = 0;
    ASSERT_TRUE(m_store->GetInt("/root", "n", &asInt));
    EXPECT_EQ(static_cast<uint32_t>(asInt), static_cast<uint32_t>(c.value) &
                                                (kind == "short" ? 0xffffu
                                                 : kind == "byte" ? 0xffu
                                                                  : ~0u));
  }
}

TEST_F(ConfigStoreTest, SetsKeepOnlyTheLowBitsOfTheirWidth) {
  // The service passes ports as int; 70000 does not fit 16 bits.
  ASSERT_TRUE(m_store->SetShort("/root", "s", static_cast<uint16_t>(70000)));
  // 70000 is 0x11170. The cast to 16 bits drops the leading 1 before the store sees the number,
  // which leaves 0x1170, or 4464.
  EXPECT_EQ(Text("/root", "s"), "1170");
  ASSERT_TRUE(m_store->SetByte("/root", "b", static_cast<uint8_t>(0x1ff)));
  EXPECT_EQ(Text("/root", "b"), "ff");
}

TEST_F(ConfigStoreTest, NumberTextsAreReadAsHexAndTruncated) {
  struct Case {
    const char* text;
    uint32_t asInt;
    uint16_t asShort;
    uint8_t asByte;
  };
  // Number reads use a 10-byte buffer, room for nine characters and the zero. A text of ten
  // characters is therefore read as empty and gives 0, yet the get still succeeds because the
  // element exists.
  const Case cases[] = {
      {"1cf4", 7412, 7412, 0xf4},
      {"7412", 29714, 29714, 0x12},  // read as hex, not decimal
      {"12g4", 0, 0, 0},             // any non-hex character gives 0
      {"1CEA", 7402, 7402, 0xea},    // upper case is read too
      {"", 0, 0, 0},
      {"12345", 0x12345, 0x2345, 0x45},
      {"fffffffff", 0xffffffff, 0xffff, 0xff},  // nine digits wrap
      {"0x10", 0, 0, 0},
      {"1 0", 0, 0, 0},  // a blank inside (blanks around are dropped on reading)
      {"0000000001", 0, 0, 0},  // ten characters do not fit: empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    WriteText(m_file, std::string("<root><n>") + c.text + "</n></root>");
    ResetStore();
    // The starting values differ from the expected results, so a 0 below proves that the output
    // was written and not just left alone.
    int32_t asInt = -7;
    uint16_t asShort = 7;
    uint8_t asByte = 7;
    ASSERT_TRUE(m_store->GetInt("/root", "n", &asInt));
    ASSERT_TRUE(m_store->GetShort("/root", "n", &asShort));
    ASSERT_TRUE(m_store->GetByte("/root", "n", &asByte));
    EXPECT_EQ(static_cast<uint32_t>(asInt), c.asInt);
    EXPECT_EQ(asShort, c.asShort);
    EXPECT_EQ(asByte, c.asByte);
  }
}

TEST_F(ConfigStoreTest, GetsOfMissingElementsFailAndLeaveTheOutputAlone) {
  StartUpWithControllers(*m_store, 1);
  int32_t asInt = 11;
  uint16_t asShort = 12;
  uint8_t asByte = 13;
  char buffer[8] = "keep";
  EXPECT_FALSE(m_store->GetInt("/root/controller1", "httpport", &asInt));
  // Element names are compared with their case, so HTTPPORT does not find httpport.
  EXPECT_FALSE(m_store->GetShort("/root/controller0", "HTTPPORT", &asShort));
  EXPECT_FALSE(m_store->GetByte("/root/snmp/trap", "levelflag", &asByte));
  // An empty name adds no piece to the path, so this looks for a top-level element "rootx".
  EXPECT_FALSE(m_store->GetString("/rootx", "", buffer, sizeof buffer));
  EXPECT_EQ(asInt, 11);
  EXPECT_EQ(asShort, 12);
  EXPECT_EQ(asByte, 13);
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(ConfigStoreTest, MissingArgumentsFailAndChangeNothing) {
  char buffer[8] = "keep";
  uint8_t bytes[2] = {1, 2};
  uint16_t asShort = 0;
  EXPECT_FALSE(m_store->SetString(nullptr, "n", "v"));
  EXPECT_FALSE(m_store->SetString("/root", nullptr, "v"));
  EXPECT_FALSE(m_store->SetString("/root", "n", nullptr));
  EXPECT_FALSE(m_store->SetBytes("/root", "n", nullptr, 2));
  // The typed set does not check the path itself; it passes the null on to SetString, which
  // refuses it.
  EXPECT_FALSE(m_store->SetShort(nullptr, "n", 1));
  EXPECT_FALSE(m_store->GetString(nullptr, "n", buffer, sizeof buffer));
  EXPECT_FALSE(m_store->GetString("/root", nullptr, buffer, sizeof buffer));
  EXPECT_FALSE(m_store->GetString("/root", "n", nullptr, 8));
  EXPECT_FALSE(m_store->GetBytes("/root", "n", nullptr, 2));
  // A missing output pointer is refused before anything is read.
  EXPECT_FALSE(m_store->GetShort("/root", "n", nullptr));
  EXPECT_FALSE(m_store->GetShort(nullptr, "n", &asShort));
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(bytes[0], 1);
  // The refusals return before the document is changed, so nothing was marked for saving.
  EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(ConfigStoreTest, AnEmptyValueIsAllowed) {
  ASSERT_TRUE(m_store->SetString("/root/snmp/trap/trap1", "ip", ""));
  // The empty value is kept as an empty text node, which makes TinyXML print a start and an end
  // tag.
  EXPECT_NE(FileText().find("<ip></ip>"), std::string::npos);
  EXPECT_EQ(Text("/root/snmp/trap/trap1", "ip"), "");
  ResetStore();
  // Nothing stands between the tags, so after the restart the element has no text child. GetString
  // still succeeds and leaves the buffer zeroed, so the result is the same empty text.
  EXPECT_EQ(Text("/root/snmp/trap/trap1", "ip"), "");
}

TEST_F(ConfigStoreTest, PathAndNameAreLimitedTo128CharactersTogether) {
  const std::string path = "/root/" + std::string(94, 'p');  // 100 long
  const std::string fits(28, 'n');
  // The limit counts the characters as passed, slashes included: 100 + 28 is exactly 128 and
  // passes, 100 + 29 is 129 and does not.
  const std::string over(29, 'n');
  EXPECT_TRUE(m_store->SetString(path.c_str(), fits.c_str(), "v"));
  EXPECT_EQ(Text(path.c_str(), fits.c_str()), "v");
  EXPECT_FALSE(m_store->SetString(path.c_str(), over.c_str(), "v"));
  char buffer[8] = "keep";
  EXPECT_FALSE(m_store->GetString(path.c_str(), over.c_str(), buffer, 8));
  EXPECT_STREQ(buffer, "keep");
  // The refused set left no part of its path behind in the file.
  EXPECT_EQ(FileText().find(over), std::string::npos);

  // The store stays usable, also from another thread.
  std::thread other([&] {
    EXPECT_TRUE(m_store->SetShort("/root", "after", 1));
    EXPECT_EQ(Text("/root", "after"), "1");
  });
  // The refused calls above returned while they held the store's lock. Had one left it locked, the
  // other thread would wait for it and this join would never return.
  other.join();
}

TEST_F(ConfigStoreTest, BlanksAndParenthesesInNamesBecomeUnderscores) {
  // Only element names are changed; the value keeps its blank and parentheses.
  ASSERT_TRUE(m_store->SetString("/root/a b", "x y", "(a b)"));
  ASSERT_TRUE(m_store->SetString("/root", "f(1)", "v"));
  EXPECT_EQ(FileText(),
            "<root>\n"
            "    <a_b>\n"
            "        <x_y>(a b)</x_y>\n"
            "    </a_b>\n"
            "    <f_1_>v</f_1_>\n"
            "</root>\n");
  EXPECT_EQ(Text("/root/a_b", "x_y"), "(a b)");
  // Blank, "(" and ")" turn into the same character, so "a(b" and "a b" address one element. Names
  // that differ only in these characters share a setting.
  EXPECT_EQ(Text("/root/a(b", "x)y"), "(a b)");
}

TEST_F(ConfigStoreTest, SeparatorsMayBeDoubledLeadingTrailingOrBackslashes) {
  ASSERT_TRUE(m_store->SetString("/root/snmp", "trap", "t"));
  // Path and name are cut at both kinds of slash and empty pieces are dropped, so each form ends
  // as the pieces root, snmp, trap, no matter which argument carried them.
  const std::pair<const char*, const char*> forms[] = {
      {"/root/snmp", "trap"},    {"//root//snmp/", "trap"},
      {"root/snmp", "trap"},     {"\\root\\snmp", "trap"},
      {"/root/snmp/trap", ""},   {"/root", "snmp/trap/"},
      {"/root\\/snmp", "/trap"},
  };
  for (const auto& [path, name] : forms) {
    SCOPED_TRACE(std::string(path) + " + " + name);
    EXPECT_EQ(Text(path, name), "t");
  }
  // A set through an unusual form must reach the existing leaf; a second trap element in the file
  // would mean that it had created a new one.
  ASSERT_TRUE(m_store->SetString("//root//snmp/", "trap", "u"));
  EXPECT_EQ(FileText(),
            "<root>\n"
            "    <snmp>\n"
            "        <trap>u</trap>\n"
            "    </snmp>\n"
            "</root>\n");
}

TEST_F(ConfigStoreTest, NamesAreMatchedCaseSensitively) {
  ASSERT_TRUE(m_store->SetString("/root", "Port", "1"));
  ASSERT_TRUE(m_store->SetString("/root", "port", "2"));
  EXPECT_EQ(Text("/root", "Port"), "1");
  EXPECT_EQ(Text("/root", "port"), "2");
  EXPECT_EQ(Text("/Root", "port"), "<missing>");
}

TEST_F(ConfigStoreTest, GetStringCopiesOnlyTextsThatFitWhole) {
  const std::string forty(40, 'x');
  const std::string thirtyOne(31, 'y');
  ASSERT_TRUE(m_store->SetString("/root", "forty", forty.c_str()));
  ASSERT_TRUE(m_store->SetString("/root", "thirtyone", thirtyOne.c_str()));
  ASSERT_TRUE(m_store->SetString("/root", "one", "z"));
  struct Case {
    const char* name;
    size_t size;
    std::string expected;
  };
  // A text needs its length plus one byte for the zero: 40 characters fit into 41 bytes but not
  // into 40, and 31 fit into 32. One that does not fit is left out whole and never cut short.
  const Case cases[] = {
      {"forty", 32, ""},  // does not fit: empty text, still found
      {"forty", 40, ""},
      {"forty", 41, forty},
      {"thirtyone", 32, thirtyOne},
      {"one", 2, "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " into " + std::to_string(c.size));
    // Filled with '#' so that bytes GetString did not zero would show up in the loop below.
    std::vector<char> buffer(c.size, '#');
    ASSERT_TRUE(m_store->GetString("/root", c.name, buffer.data(), c.size));
    EXPECT_EQ(std::string(buffer.data()), c.expected);
    // The rest of the buffer is zeroed.
    for (size_t i = c.expected.size(); i < c.size; ++i) {
      EXPECT_EQ(buffer[i], '\0') << "at " << i;
    }
  }
}

// A text longer than the buffer reads as empty; the next start condenses its
// runs of blanks, and the shorter text then fits the same buffer. The store
// keeps and writes the text whole: only reading it condenses it. (The fuzz
// target once took the two reads for a changed setting.)
TEST_F(ConfigStoreTest, ALongTextWithRunsOfBlanksFitsTheBufferAfterARestart) {
  // 302 characters, more than the 256-byte buffer of Text() can take.
  const std::string value = "a" + std::string(300, ' ') + "b";
  ASSERT_TRUE(m_store->SetString("/root", "v", value.c_str()));
  EXPECT_EQ(Text("/root", "v"), "");
  EXPECT_NE(FileText().find("<v>" + value + "</v>"), std::string::npos);
  ResetStore();
  EXPECT_EQ(Text("/root", "v"), "a b");
}

TEST_F(ConfigStoreTest, GetStringRefusesBuffersBelowTwoBytes) {
  ASSERT_TRUE(m_store->SetString("/root", "n", ""));
  char buffer[2] = {'#', '#'};
  // The empty text would fit into one byte, but a size below 2 is refused before the element is
  // looked up, and the buffer stays as it was.
  EXPECT_FALSE(m_store->GetString("/root", "n", buffer, 1));
  EXPECT_FALSE(m_store->GetString("/root", "n", buffer, 0));
  EXPECT_EQ(buffer[0], '#');
}

TEST_F(ConfigStoreTest, GetStringOfABranchListsItsChildrenNames) {
  StartUpWithControllers(*m_store, 1);
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_TRUE(m_store->GetString("/root", "controller0", buffer, 32));
  // For a child element the copied text is its name. "httpport" and "cliport" take 9 and 8 bytes
  // with their zeros; byte 18 belongs to the zeroed rest. The explicit length keeps the zeros
  // inside the expected string.
  EXPECT_EQ(std::string(buffer, 18), std::string("httpport\0cliport\0\0", 18));
  // Only the children that fit whole.
  ASSERT_TRUE(m_store->GetString("/root", "controller0", buffer, 12));
  // After the 9 bytes of "httpport" only 3 of 12 are left. "cliport" needs 8, so copying stops
  // there.
  EXPECT_EQ(std::string(buffer, 12), std::string("httpport\0\0\0\0", 12));
}

TEST_F(ConfigStoreTest, GetStringOfAnElementWithoutChildrenIsEmpty) {
  WriteText(m_file, "<root><snmp><trap><trap1><ip /></trap1></trap></snmp></root>");
  ResetStore();
  // The element exists but has no children, so the get succeeds with an empty text and does not
  // report it missing.
  EXPECT_EQ(Text("/root/snmp/trap/trap1", "ip"), "");
}

TEST_F(ConfigStoreTest, ValuesWithMarkupCharactersSurviveARestart) {
  const char* value = "a<b & \"c\" 'd'>";
  // The store passes the value on as it is; TinyXML escapes these characters when it prints and
  // decodes them when it parses.
  ASSERT_TRUE(m_store->SetString("/root", "v", value));
  ResetStore();
  EXPECT_EQ(Text("/root", "v"), value);
}

TEST_F(ConfigStoreTest, NamesThatXmlCannotHoldAreRefused) {
  // Some fail on the first character, which must be a letter or '_'; others hold a character that
  // is not accepted anywhere. Bytes outside ASCII are refused too, although XML itself would allow
  // such letters.
  const char* names[] = {"a<b", "a&b", "1st", "-x", "a=b", "a\"b", ".x",
                         "\xc3\xa9t\xc3\xa9"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m_store->SetString("/root", name, "v"));
    // The same text as a path: each piece is checked, not just the last one.
    EXPECT_FALSE(m_store->SetString(name, "n", "v"));
  }
  // The names are checked before any missing element is created. Otherwise the refused sets would
  // have left an empty root in the document.
  EXPECT_FALSE(fs::exists(m_file));
  const char* accepted[] = {"_x", "x1.2-3:4", "trap3", "X"};
  for (const char* name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(m_store->SetString("/root", name, "v"));
  }
  ResetStore();
  for (const char* name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Text("/root", name), "v");
  }
}

TEST_F(ConfigStoreTest, AValueIsNotStoredIntoAnElementThatHoldsElements) {
  StartUpWithControllers(*m_store, 1);
  const std::string before = FileText();
  EXPECT_FALSE(m_store->SetString("/root", "controller0", "x"));
  // This path has no pieces at all and would address the document itself; SetString refuses it.
  EXPECT_FALSE(m_store->SetString("/", "", "x"));
  // With an empty name the path addresses root, whose first child is an element and not a text.
  EXPECT_FALSE(m_store->SetShort("/root", "", 5));
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(Text("/root/controller0", "httpport"), "1cf4");
}

TEST_F(ConfigStoreTest, ADocumentElementOtherThanRootGetsARootBesideIt) {
  WriteText(m_file, "<settings>\n    <a>1</a>\n</settings>\n");
  ResetStore();
  // The walk starts at the document and not at its first element, so "settings" is a sibling of
  // "root" and is not found below it.
  EXPECT_EQ(Text("/root", "settings"), "<missing>");
  // Creates the missing root at the end of the document. TinyXML prints and reads a document with
  // two top-level elements, so both stay reachable.
  ASSERT_TRUE(m_store->SetString("/root", "b", "2"));
  EXPECT_EQ(FileText(),
            "<settings>\n"
            "    <a>1</a>\n"
            "</settings>\n"
            "<root>\n"
            "    <b>2</b>\n"
            "</root>\n");
  ResetStore();
  EXPECT_EQ(Text("/settings", "a"), "1");
  EXPECT_EQ(Text("/root", "b"), "2");
}

TEST_F(ConfigStoreTest, AHandAddedDeclarationAndCommentAreKept) {
  WriteText(m_file,
            "<?xml version=\"1.0\" ?>\n<root>\n    <!-- ports -->\n"
            "    <configport>1cea</configport>\n</root>\n");
  ResetStore();
  uint16_t port = 0;
  ASSERT_TRUE(m_store->GetShort("/root", "configport", &port));
  EXPECT_EQ(port, 7402);
  // A set changes only the text node of the leaf, so the declaration and the comment are printed
  // back from the same document.
  ASSERT_TRUE(m_store->SetShort("/root", "configport", 7500));
  EXPECT_EQ(FileText(),
            "<?xml version=\"1.0\" ?>\n"
            "<root>\n"
            "    <!-- ports -->\n"
            "    <configport>1d4c</configport>\n"
            "</root>\n");
}

TEST_F(ConfigStoreTest, TheFileIsReadOnceAndHandEditsAreOverwritten) {
  ASSERT_TRUE(m_store->SetString("/root", "a", "1"));
  WriteText(m_file, "<root><a>hand</a><b>2</b></root>");
  EXPECT_EQ(Text("/root", "a"), "1");
  EXPECT_EQ(Text("/root", "b"), "<missing>");
  // This set writes the whole document from memory. The hand-edited "a" and the added "b" were
  // never read, so they vanish from the file.
  ASSERT_TRUE(m_store->SetString("/root", "c", "3"));
  EXPECT_EQ(FileText(), "<root>\n    <a>1</a>\n    <c>3</c>\n</root>\n");
}

TEST_F(ConfigStoreTest, EmptyOrBlankFilesAreStartedAfreshWithoutNotice) {
  const char* contents[] = {"", "  \r\n\t\n"};
  for (const char* content : contents) {
    SCOPED_TRACE(std::string("content \"") + content + "\"");
    WriteText(m_file, content);
    ResetStore();
    m_notices.clear();
    // Load reports false although nothing is wrong for the user: a blank file gives no document to
    // use. Because it holds nothing worth keeping, it is neither renamed nor mentioned.
    EXPECT_FALSE(m_store->Load());
    ASSERT_TRUE(m_store->SetString("/root", "a", "1"));
    EXPECT_EQ(FileText(), "<root>\n    <a>1</a>\n</root>\n");
    EXPECT_TRUE(m_notices.empty());
    EXPECT_TRUE(FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr.conf.bad-")
                    .empty());
  }
}

TEST_F(ConfigStoreTest, AFileThatDoesNotParseIsKeptAsideBeforeTheFirstSet) {
  const char* contents[] = {
      "<root><a>1</b></root>",  // mismatched end tag
      "<root><controller0><httpport>1cf4</httpport>",  // cut short
      "hello",  // TinyXML calls this an empty document
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    // Clears the settings file and the ".bad-" file of the round before, so that exactly one file
    // set aside can be expected below.
    for (const fs::path& old : FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr"))
      fs::remove(old);
    WriteText(m_file, content);
    ResetStore();
    m_notices.clear();
    // A get is enough to trigger the load, so the bad file has already moved when the first set
    // comes.
    EXPECT_EQ(Text("/root/controller0", "httpport"), "<missing>");
    const auto aside = FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr.conf.bad-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadText(aside[0]), content);
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].rfind("Settings file " + m_file.string() +
                                    " cannot be read (",
                                0),
              0u)
        << m_notices[0];
    EXPECT_NE(m_notices[0].find("); kept as " + aside[0].string() +
                               ", starting with empty settings"),
              std::string::npos)
        << m_notices[0];

    ASSERT_TRUE(m_store->SetShort("/root/controller0", "httpport", 7412));
    EXPECT_EQ(FileText(),
              "<root>\n    <controller0>\n        <httpport>1cf4</httpport>\n"
              "    </controller0>\n</root>\n");
    // The write of the fresh settings file must not have touched the file set aside.
    EXPECT_EQ(ReadText(aside[0]), content);
  }
}

TEST_F(ConfigStoreTest, SecondBadFileInTheSameSecondGetsItsOwnName) {
  WriteText(m_file, "<a></b>");
  ResetStore();
  EXPECT_FALSE(m_store->Load());
  WriteText(m_file, "<c></d>");
  // The time in the name has a resolution of one second. If the first name is already taken, the
  // rename fails without replacing it and the store tries the same name with "-1" added.
  EXPECT_FALSE(m_store->Load());
  const auto aside = FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr.conf.bad-");
  ASSERT_EQ(aside.size(), 2u);
  // Compared as a set, since the listing order does not tell which file came first.
  std::set<std::string> kept = {ReadText(aside[0]), ReadText(aside[1])};
  EXPECT_EQ(kept, (std::set<std::string>{"<a></b>", "<c></d>"}));
}

TEST_F(ConfigStoreTest, ABadFileThatCannotBeMovedIsNeverOverwritten) {
  WriteText(m_file, "<root><a>1</b></root>");
  // With renames failing the store cannot keep the bad file aside, so it blocks saving instead.
  m_files.FailAll(FileOperation::kRename, "");
  ResetStore();
  // The set succeeds because the value is kept in memory; its blocked save only prints a notice.
  EXPECT_TRUE(m_store->SetString("/root", "a", "2"));
  EXPECT_EQ(Text("/root", "a"), "2");
  EXPECT_FALSE(m_store->SaveIfDirty());
  EXPECT_EQ(FileText(), "<root><a>1</b></root>");
  // The block is checked before the file system is called, so not even an attempt to write was
  // made.
  EXPECT_EQ(m_files.Count("WriteAtomically"), 0);
  ASSERT_FALSE(m_notices.empty());
  // The first notice comes from the load that the set triggered; the failed save adds its own
  // after it.
  EXPECT_EQ(m_notices[0], "Settings file " + m_file.string() +
                             " cannot be read (Error reading end tag.) and "
                             "cannot be renamed aside; settings will not be "
                             "saved");

  // Mended by hand and read again, the file is saved once more.
  WriteText(m_file, "<root><a>1</a></root>");
  // Load reads the file whatever the state of the store. It lifts the save block and discards the
  // unsaved "2", so the set below starts from the mended file.
  EXPECT_TRUE(m_store->Load());
  EXPECT_TRUE(m_store->SetString("/root", "a", "3"));
  EXPECT_EQ(FileText(), "<root>\n    <a>3</a>\n</root>\n");
}

TEST_F(ConfigStoreTest, AFailedSaveIsRetriedByTheNextSaveAndAtExit) {
  m_files.FailAll(FileOperation::kWrite, m_file.string(), ENOSPC);
  // True in spite of the full disk: the result of a set tells whether the value was accepted, not
  // whether it was written.
  EXPECT_TRUE(m_store->SetString("/root", "a", "1"));
  ASSERT_EQ(m_notices.size(), 1u);
  EXPECT_EQ(m_notices[0], "Settings file " + m_file.string() +
                             " could not be written: WriteAtomically " + m_file.string() +
                             ": No space left on device");
  // The store is still marked changed, so this is a real second attempt that fails again.
  EXPECT_FALSE(m_store->SaveIfDirty());
  EXPECT_FALSE(fs::exists(m_file));

  m_files.Heal();
  EXPECT_TRUE(m_store->SaveIfDirty());
  EXPECT_EQ(FileText(), "<root>\n    <a>1</a>\n</root>\n");

  // Only the next write fails. The set below uses it up, so the save in the destructor goes
  // through.
  m_files.FailNth(FileOperation::kWrite, m_file.string(), 1);
  EXPECT_TRUE(m_store->SetString("/root", "a", "2"));
  EXPECT_EQ(FileText(), "<root>\n    <a>1</a>\n</root>\n");  // the old file, whole
  m_store.reset();  // the destructor saves what is still unwritten
  EXPECT_EQ(FileText(), "<root>\n    <a>2</a>\n</root>\n");
}

// Each file is set aside like a file that does not parse, with a line, and
// the store starts empty and saves normally (so the next start does not meet
// it again).
void ConfigStoreTest::ExpectEachSetAside(const std::vector<UnsafeFileCase>& cases) {
  for (const UnsafeFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Placed before the store is renewed. The old store has nothing unsaved at this point, so its
    // destructor does not write over the object.
    c.make(m_file);
    m_notices.clear();
    ResetStore();
    EXPECT_FALSE(m_store->Load());
    const auto aside = FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr.conf.bad-");
    ASSERT_EQ(aside.size(), 1u);
    std::string reason = c.reason;
    // The path is known only at run time, so the expected reason carries a placeholder for it.
    if (reason.find('%') != std::string::npos) reason.replace(reason.find('%'), 1, m_file.string());
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0], "Settings file " + m_file.string() + " cannot be read (" + reason +
                                "); kept as " + aside[0].string() +
                                ", starting with empty settings");
    // Saving is not blocked once the rename has worked.
    EXPECT_TRUE(m_store->SetString("/root", "a", "1"));
    EXPECT_EQ(FileText(), "<root>\n    <a>1</a>\n</root>\n");
    // The object set aside may be a folder, hence remove_all. For a link it removes the link and
    // not its target. Both removals free the place for the next case.
    fs::remove_all(aside[0]);
    fs::remove(m_file);
  }
}

TEST_F(ConfigStoreTest, AFileThatCannotBeReadSafelyIsSetAside) {
  // Builds the given number of nested elements. Depth is measured on the raw bytes before TinyXML
  // parses them, so 60000 levels never reach the parser; 33 is the first depth over the limit.
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  ExpectEachSetAside({
      {"folder", [](const fs::path& at) { fs::create_directory(at); },
       "Failed to open file: read %: Is a directory"},
      {"too large",
       [](const fs::path& at) {
         // The tags add 20 bytes to a value that alone fills the limit, so the file has 1048596
         // bytes where 1048576 are allowed.
         std::ofstream(at) << "<root><a>" << std::string(ConfigStore::kMaxFileBytes, 'x')
                           << "</a></root>";
       },
       "Failed to open file: read %: File too large"},
      {"60000 deep", [&](const fs::path& at) { std::ofstream(at) << nested(60000); },
       "elements nested deeper than 32"},
      {"33 deep", [&](const fs::path& at) { std::ofstream(at) << nested(33); },
       "elements nested deeper than 32"},
  });
}

TEST_F(ConfigStoreTest, AFifoOrADeviceInTheFilesPlaceIsSetAside) {
  // Neither object can be read to its end: a FIFO without a writer would block and /dev/zero never
  // stops. The store has to turn them away by their kind.
  if (!HasFifosAndDevices()) GTEST_SKIP() << "this system has no FIFOs and no /dev/zero";
  ExpectEachSetAside({
      {"fifo", [](const fs::path& at) { ASSERT_TRUE(MakeFifo(at.string())); },
       "Failed to open file: read %: Invalid argument"},
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "Failed to open file: read %: Invalid argument"},
  });
}

TEST_F(ConfigStoreTest, NestingUpToTheLimitIsRead) {
  std::string text;
  // 31 levels of <a>, and empty elements in the innermost: 32 deep.
  for (int i = 1; i < ConfigStore::kMaxDepth; ++i) text += "<a x=\"<b>\"><!-- <c> -->";
  // Both elements are empty and lie side by side at level 32. A count that did not step back after
  // the first, or that took the quoted "/>" for the end of a tag, would be wrong here.
  text += "<e/><e  y='/>'/>";
  for (int i = 1; i < ConfigStore::kMaxDepth; ++i) text += "</a>";
  // The tags inside the CDATA section, the comments and the attribute values are plain text.
  // Counting any of them as an element could push the depth past 32 and have this file set aside.
  std::ofstream(m_file) << "<?xml version=\"1.0\" ?>\n<![CDATA[<d>]]>" << text;
  EXPECT_TRUE(m_store->Load());
  EXPECT_EQ(m_notices, std::vector<std::string>{});
}

TEST_F(ConfigStoreTest, ADeferredSaveWritesOnceAtItsEnd) {
  {
    ConfigStore::DeferredSave outer(*m_store);
    {
      ConfigStore::DeferredSave inner(*m_store);
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(m_store->SetInt("/root", ("v" + std::to_string(i)).c_str(), i));
      }
      // Brings the count of open scopes from 2 to 1, which writes nothing and counts as success.
      EXPECT_TRUE(inner.Finish());  // the outer scope is still open
      // A second Finish on the same scope does nothing. If it counted down again, the store would
      // save while the outer scope is still open.
      EXPECT_TRUE(inner.Finish());
    }
    EXPECT_FALSE(fs::exists(m_file));
    EXPECT_EQ(m_files.Count("WriteAtomically"), 0);
  }
  // The destructor of the outer scope ends the last deferral, so 20 sets cost one write.
  EXPECT_EQ(m_files.Count("WriteAtomically"), 1);
  EXPECT_NE(FileText().find("<v19>13</v19>"), std::string::npos);

  // A failed save is reported by Finish and by LastSaveFailed, and the
  // next one that succeeds clears it.
  m_files.FailNth(FileOperation::kWrite, m_file.string(), 1, ENOSPC);
  ConfigStore::DeferredSave failing(*m_store);
  EXPECT_TRUE(m_store->SetInt("/root", "v0", 100));
  // Finish is where a deferred write fails visibly; the set before it could not know. The scope is
  // closed all the same, so its destructor does not save again.
  EXPECT_FALSE(failing.Finish());
  EXPECT_TRUE(m_store->LastSaveFailed());
  // The failed write left the store marked changed, so this call writes the value without another
  // set.
  EXPECT_TRUE(m_store->SaveIfDirty());
  EXPECT_FALSE(m_store->LastSaveFailed());
  EXPECT_NE(FileText().find("<v0>64</v0>"), std::string::npos);
}

TEST_F(ConfigStoreTest, ALoadRemovesTemporaryFilesOfKilledSaves) {
  std::ofstream(m_file) << "<root><a>1</a></root>";
  // Exactly twelve letters or digits after ".tmp-", the form that is removed. The next two names
  // lack the length or the dash and must stay, as they may belong to someone else.
  std::ofstream(m_file.string() + ".tmp-AbCdEf012345") << "<root>";
  std::ofstream(m_file.string() + ".tmp-short") << "kept";
  std::ofstream(m_file.string() + ".tmp") << "kept";
  EXPECT_TRUE(m_store->Load());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_folder.Path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"qvrlbnsvr.conf", "qvrlbnsvr.conf.tmp",
                                             "qvrlbnsvr.conf.tmp-short"}));
}

// Found by fuzzing: an empty or blank value beside elements (set before the
// elements came, or after) was kept in memory but not by the file, so what
// the store showed changed at the next start. The one set after is refused
// instead.
TEST_F(ConfigStoreTest, WhatTheStoreShowsIsWhatTheNextStartReads) {
  struct Set {
    // Relative to /root/a. An empty name addresses "a" itself, so its value becomes a text beside
    // the element "b".
    const char* name;
    const char* value;
    bool stored;
  };
  // In the first order the blank text is dropped when "b" is created, and the get then shows the
  // name "b". In the fourth the same happens, after which "y" is refused because the first child
  // is now an element. In the third "y" simply replaces "x", since a text that is not blank
  // survives beside elements.
  const std::vector<Set> orders[] = {
      {{"", "x", true}, {"", "", true}, {"b", "v", true}},
      {{"", "x", true}, {"b", "v", true}, {"", "", false}},
      {{"", "x", true}, {"b", "v", true}, {"", "y", true}},
      {{"", " \t\v\f", true}, {"b", "v", true}, {"", "y", false}},
      {{"", "x", true}, {"b", "v", true}, {"", "\v", false}},
  };
  for (const std::vector<Set>& sets : orders) {
    SCOPED_TRACE(testing::PrintToString(std::string(sets[0].value) + "/" + sets[1].name + "/" +
                                        sets[2].name + "=" + sets[2].value));
    fs::remove(m_file);
    ResetStore();
    for (const Set& set : sets) EXPECT_EQ(m_store->SetString("/root/a", set.name, set.value), set.stored);
    // Taken from memory after the sets, to be compared with what a new store reads from the file.
    const std::string before = Text("/root", "a");
    EXPECT_EQ(Text("/root/a", "b"), "v");
    ResetStore();
    EXPECT_EQ(Text("/root", "a"), before);
    EXPECT_EQ(Text("/root/a", "b"), "v");
  }
}

// Found by fuzzing: a value ending in a UTF-8 lead byte was written raw,
// swallowed the markup after it, and the next start set the whole file
// aside. Such values are refused; well-formed UTF-8 is stored.
TEST_F(ConfigStoreTest, ValuesThatAreNotUtf8AreRefused) {
  // In order: a lead byte with nothing after it, a byte UTF-8 never uses, a continuation byte
  // without a lead, a sequence cut short, an overlong form, and a code point above the Unicode
  // range. The third literal is split because "\x80b" would be read as a single escape.
  const char* const refused[] = {"7\xd5", "\xff", "a\x80" "b", "\xe2\x82", "\xc0\xaf", "\xf5\x80\x80\x80"};
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(m_store->SetString("/root", "v", value));
  }
  ASSERT_TRUE(m_store->SetString("/root", "v", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // A second setting after the first shows that the markup following the non-ASCII value is still
  // read correctly.
  ASSERT_TRUE(m_store->SetString("/root", "w", "after"));
  ResetStore();
  EXPECT_TRUE(m_store->Load());
  EXPECT_EQ(Text("/root", "v"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(Text("/root", "w"), "after");
}

// Found by fuzzing: TinyXML accepts a broken declaration and prints it back
// so that the next start reads other settings. Such a file is set aside
// like one that does not parse, instead of being rewritten.
TEST_F(ConfigStoreTest, AFileThatDoesNotReadBackAsItPrintsIsSetAside) {
  std::ofstream(m_file) << "<?xml version=&#xoa><!-- t>\n<rowt><configport>1</configport></rowt>";
  EXPECT_FALSE(m_store->Load());
  ASSERT_EQ(FilesStartingWith(fs::path(m_folder.Path()), "qvrlbnsvr.conf.bad-").size(), 1u);
  ASSERT_EQ(m_notices.size(), 1u);
  // The parser reported no error here. The store sets this error code itself when the document,
  // parsed again from its own output, prints differently, so the wording names the usual cause and
  // not a parser finding.
  EXPECT_NE(m_notices[0].find("cannot be read (Error parsing Declaration.)"), std::string::npos)
      << m_notices[0];
}

TEST_F(ConfigStoreTest, WithoutAFileNameNothingIsWritten) {
  std::vector<std::string> lines;  // outlives the store, which saves on exit
  ConfigStore store(m_files);
  store.SetNoticeSink([&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(store.SetString("/root", "a", "1"));
  // One line only: the load finds no file to set aside and stays silent, and the failed save
  // reports with an empty file name.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Settings file  could not be written: write (no file name): No such "
                       "file or directory"});
  char buffer[4];
  // The value is in memory and can be read even though it could not be written.
  ASSERT_TRUE(store.GetString("/root", "a", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "1");
}

TEST_F(ConfigStoreTest, BytesAreStoredAsUpperCaseDigitPairs) {
  const uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x5c};
  ASSERT_TRUE(m_store->SetBytes("/root", "key", bytes, sizeof bytes));
  EXPECT_EQ(Text("/root", "key"), "0AFF005C");
  uint8_t back[4] = {};
  ASSERT_TRUE(m_store->GetBytes("/root", "key", back, sizeof back));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4),
            std::vector<uint8_t>(bytes, bytes + 4));
  // Zero bytes are stored as an empty text, so the element exists and reads as empty.
  ASSERT_TRUE(m_store->SetBytes("/root", "none", bytes, 0));
  EXPECT_EQ(Text("/root", "none"), "");
}

TEST_F(ConfigStoreTest, ByteDigitsAreReadInUpperCaseOnly) {
  struct Case {
    const char* text;
    size_t count;
    std::vector<uint8_t> expected;
  };
  // For n bytes the read buffer has 2n + 2 places, so a text of up to 2n + 1 characters fits. With
  // n = 1, "FFE" fits and its third digit is ignored, while "FFEE" does not fit, reads as empty
  // and gives 00. In "zz9" the missing fourth digit counts as 0, which gives 90.
  const Case cases[] = {
      {"0A1b", 2, {0x0a, 0x10}},  // lower-case b counts as 0
      {"0A", 3, {0x0a, 0x00, 0x00}},
      {"FFE", 1, {0xff}},
      {"FFEE", 1, {0x00}},  // longer than 2n+1 characters: does not fit
      {"zz9", 2, {0x00, 0x90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(m_store->SetString("/root", "b", c.text));
    std::vector<uint8_t> out(c.count, 0x77);
    ASSERT_TRUE(m_store->GetBytes("/root", "b", out.data(), c.count));
    EXPECT_EQ(out, c.expected);
  }
  std::vector<uint8_t> out(3, 0x77);
  // Unlike the number operations, which leave their output alone on failure, GetBytes fills it
  // with zeros.
  EXPECT_FALSE(m_store->GetBytes("/root", "missing", out.data(), 3));
  EXPECT_EQ(out, std::vector<uint8_t>(3, 0));
}

// Typed operations must reach the text operations through the virtual
// table, so that a store that overrides them sees every access.
class RecordingStore : public ConfigStore {
 public:
  using ConfigStore::ConfigStore;
  bool SetString(const char* path, const char* name,
                 const char* value) override {
    // Records the call and does not pass it to the base class, so the document stays empty and
    // nothing is marked for saving.
    calls.push_back(std::string("set ") + path + " " + name + " " + value);
    return true;
  }
  bool GetString(const char* path, const char* name, char* buffer,
                 size_t size) override {
    calls.push_back(std::string("get ") + path + " " + name + " " +
                    std::to_string(size));
    // A fixed text for every get. As a short it reads 0x1cf4, or 7412, the value expected at the
    // end of the test.
    std::snprintf(buffer, size, "1cf4");
    return true;
  }
  std::vector<std::string> calls;
};

TEST(ConfigStoreVirtualsTest, TypedOperationsGoThroughTheTextOperations) {
  MemoryFileSystem files;
  RecordingStore store(files);
  const uint8_t bytes[] = {0xab};
  uint16_t asShort = 0;
  uint8_t out[1];
  store.SetShort("/root/controller1", "httpport", 7422);
  store.SetByte("/root/snmp/trap", "levelflag", 7);
  store.SetInt("/root", "i", -1);
  store.SetBytes("/root", "k", bytes, 1);
  store.GetShort("/root/controller0", "httpport", &asShort);
  store.GetBytes("/root", "k", out, 1);
  // The sizes on the get lines are the callers' buffers: 10 for a number, and 2 * 1 + 2 = 4 for
  // one byte.
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{
                "set /root/controller1 httpport 1cfe",
                "set /root/snmp/trap levelflag 7",
                "set /root i ffffffff",
                "set /root k AB",
                "get /root/controller0 httpport 10",
                "get /root k 4",
            }));
  EXPECT_EQ(asShort, 7412);
  // Not even a load happened, since the loading sits in the text operations that are overridden
  // here.
  EXPECT_TRUE(files.Calls().empty());
}

TEST_F(ConfigStoreTest, ThreadsSettingAndGettingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kValues = 25;
  std::vector<std::thread> threads;
  // Atomic because the threads count at the same time; they count failures and leave the checking
  // to the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = "/root/thread" + std::to_string(t);
      for (int v = 0; v < kValues; ++v) {
        const std::string name = "v" + std::to_string(v);
        // A set releases the lock between changing the document and saving it. Another thread's
        // save may therefore write this value first, and this thread's own save then finds nothing
        // left to do.
        if (!m_store->SetShort(path.c_str(), name.c_str(),
                              static_cast<uint16_t>(t * 100 + v)))
          ++failures;
        uint16_t back = 0;
        if (!m_store->GetShort(path.c_str(), name.c_str(), &back) ||
            back != t * 100 + v)
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Reading everything back through a new store checks the file, not just the shared document in
  // memory.
  ResetStore();
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = "/root/thread" + std::to_string(t);
    for (int v = 0; v < kValues; ++v) {
      const std::string name = "v" + std::to_string(v);
      uint16_t back = 0;
      ASSERT_TRUE(m_store->GetShort(path.c_str(), name.c_str(), &back));
      EXPECT_EQ(back, t * 100 + v);
    }
  }
}

TEST_F(ConfigStoreTest, LoadingHappensOnceWhenManyThreadsStartTogether) {
  WriteText(m_file, "hello");  // a bad file: each load would move one aside
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { Text("/root", "a"); });
  }
  for (std::thread& thread : threads) thread.join();
  // The first thread loads and marks the store as loaded while it holds the lock. The others wait
  // for the lock and then find the mark set, so the bad file is moved once.
  EXPECT_EQ(m_files.Count("RenameWithoutReplacing"), 1);
}

// The store on an in-memory file system behind the fault injector: it
// touches the settings file only through the FileSystem it is given.
class ConfigStoreSeamTest : public ::testing::Test {
 protected:
  // Lives only in the in-memory file system; the folder need not exist on the machine that runs
  // the test.
  static constexpr char kPath[] = "/etc/qv/qvrlbnsvr.conf";

  ConfigStoreSeamTest() { ResetStore(); }

  void ResetStore() {
    m_store.reset();
    m_store = std::make_unique<ConfigStore>(m_files);
    m_store->SetFileName(kPath);
    m_store->SetNoticeSink([this](const std::string& line) { m_notices.push_back(line); });
  }
  std::string Text(const char* path, const char* name) {
    char buffer[64];
    if (!m_store->GetString(path, name, buffer, sizeof buffer)) return "<missing>";
    return buffer;
  }

  MemoryFileSystem m_memory;
  FaultyFileSystem m_files{m_memory};
  std::vector<std::string> m_notices;
  // Last for the same reason as in the other fixture: its destructor may still save and print
  // notices.
  std::unique_ptr<ConfigStore> m_store;
};

TEST_F(ConfigStoreSeamTest, TheFileIsReadOnceAndWrittenAtomicallyThroughTheSeam) {
  m_memory.AddFile(kPath, "<root><a>1</a></root>");
  EXPECT_EQ(Text("/root", "a"), "1");
  EXPECT_EQ(Text("/root", "b"), "<missing>");
  // The folder is listed for temporary files that killed saves left.
  EXPECT_EQ(m_files.Calls(),
            (std::vector<std::string>{"ListFolder /etc/qv", "ReadAll " + std::string(kPath)}));
  m_files.ClearCalls();
  ASSERT_TRUE(m_store->SetString("/root", "b", "2"));
  EXPECT_EQ(m_files.Calls(), std::vector<std::string>{"WriteAtomically " + std::string(kPath)});
  EXPECT_EQ(m_memory.FileText(kPath), "<root>\n    <a>1</a>\n    <b>2</b>\n</root>\n");
  EXPECT_TRUE(m_notices.empty());
}

// The file can hold the trap community: it is the owner's alone, and an
// older file readable by others is narrowed at its next save.
TEST_F(ConfigStoreSeamTest, TheFileIsPrivate) {
  ASSERT_TRUE(m_store->SetString("/root", "a", "1"));
  EXPECT_EQ(m_memory.ModeOf(kPath), kPrivateFileMode);
  // Puts a file with wider access in place of the one just written; the Load below makes the store
  // take it over.
  m_memory.AddFile(kPath, "<root><a>1</a></root>", kPublicFileMode);
  ASSERT_TRUE(m_store->Load());
  ASSERT_TRUE(m_store->SetString("/root", "a", "2"));
  EXPECT_EQ(m_memory.ModeOf(kPath), kPrivateFileMode);
}

// The bytes are parsed exactly as TinyXML parses a file it opens itself
// (one holding a zero byte aside, see below).
TEST_F(ConfigStoreSeamTest, BytesAreParsedAsTinyXmlLoadsAFile) {
  // The cases vary line ends, a byte order mark, a parse error and escapes; in the last one the
  // value is "<A", since &#x41; is the letter A.
  const std::string contents[] = {
      "<root><a>1</a></root>",
      "<root>\r\n  <a>1</a>\r\n</root>\r\n",
      "<root><a>x\ry\r\r\nz</a></root>",
      "<root><a>x\r\n\ny</a></root>\r",
      "\xef\xbb\xbf<root><a>bom</a></root>",
      "<root><a>1</b></root>",
      "<?xml version=\"1.0\" ?>\r<root><a>&lt;&#x41;</a></root>",
  };
  TempFolder folder;
  for (const std::string& content : contents) {
    SCOPED_TRACE(testing::PrintToString(content));
    // The reference needs a real file, because TinyXML opens it itself. The store gets the same
    // bytes from memory, so any difference comes from how it prepares them.
    const std::string onDisk = folder.Write("copy.conf", content);
    TiXmlDocument reference;
    const bool loaded = reference.LoadFile(onDisk.c_str());
    const TiXmlText* text = TiXmlHandle(&reference).FirstChild("root").FirstChild("a")
                                .FirstChild().ToText();
    const std::string expected = loaded && text != nullptr ? text->ValueStr() : "<missing>";

    m_memory.AddFile(kPath, content);
    ResetStore();
    m_notices.clear();
    EXPECT_EQ(m_store->Load(), loaded);
    EXPECT_EQ(Text("/root", "a"), expected);
    if (!loaded) {
      ASSERT_EQ(m_notices.size(), 1u);
      // A failed parse must also give the same reason as TinyXML's own loading.
      EXPECT_NE(m_notices[0].find(std::string("cannot be read (") + reference.ErrorDesc() + ")"),
                std::string::npos)
          << m_notices[0];
    }
  }
}

// TinyXML's own loading ends a file's text at a zero byte, and the next save
// would drop what follows it (settings too). Found by fuzzing (with a value
// of white space only, which TinyXML reads back as no text, as it reads
// every run of white space as one blank): a file with an early zero byte.
// Such a file is kept aside whole, like any file that does not parse.
TEST_F(ConfigStoreSeamTest, AFileHoldingAZeroByteIsKeptAsideWhole) {
  using namespace std::string_literals;
  // The "s" suffix makes strings that know their length. A plain literal converted to a string
  // would end at the first zero byte and test nothing.
  const std::string contents[] = {
      "<root><a>1</a></root>\0<b>"s,
      "<root><a>1</a>\0<b>2</b></root>"s,
      "\0<root><a>1</a></root>"s,
      "<r\0Xt><a><c><[CDATA[<y>]]></r-ot>\n"s,
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE(testing::PrintToString(content));
    // Removes the settings file and the one set aside in the round before, so that a single path
    // can be expected below.
    for (const std::string& path : m_memory.FilePaths()) m_memory.Remove(path);
    m_memory.AddFile(kPath, content);
    ResetStore();
    m_notices.clear();
    EXPECT_FALSE(m_store->Load());
    ASSERT_EQ(m_notices.size(), 1u);
    const std::string start = "Settings file " + std::string(kPath) +
                              " cannot be read (Error null (0) or unexpected EOF found in input "
                              "stream.); kept as " + kPath + ".bad-";
    // Compared only at its start, as the file name goes on with the time of the run.
    EXPECT_EQ(m_notices[0].rfind(start, 0), 0u) << m_notices[0];
    const std::vector<std::string> paths = m_memory.FilePaths();
    ASSERT_EQ(paths.size(), 1u);
    // The file is renamed, not copied or rewritten, so the bytes after the zero are still there.
    EXPECT_EQ(m_memory.FileText(paths[0]), content);
    EXPECT_EQ(Text("/root", "a"), "<missing>");
    // The fresh file the first set writes reads back whole.
    ASSERT_TRUE(m_store->SetString("/root", "a", "3"));
    ResetStore();
    EXPECT_TRUE(m_store->Load());
    EXPECT_EQ(Text("/root", "a"), "3");
  }
}

TEST_F(ConfigStoreSeamTest, AFailedSaveIsReportedAndLosesNothing) {
  const std::string old = "<root>\n    <a>1</a>\n</root>\n";
  m_memory.AddFile(kPath, old);
  m_files.FailNth(FileOperation::kWrite, kPath, 1, EROFS);
  EXPECT_TRUE(m_store->SetString("/root", "a", "2"));
  EXPECT_EQ(m_notices, std::vector<std::string>{
                          "Settings file " + std::string(kPath) +
                          " could not be written: WriteAtomically " + kPath +
                          ": Read-only file system"});
  EXPECT_EQ(m_memory.FileText(kPath), old);
  EXPECT_EQ(Text("/root", "a"), "2");
  // Still marked changed: the next save writes it.
  ASSERT_TRUE(m_store->SaveIfDirty());
  EXPECT_EQ(m_memory.FileText(kPath), "<root>\n    <a>2</a>\n</root>\n");
  // The failed attempt counts as a call too: one that failed and one that wrote.
  EXPECT_EQ(m_files.Count("WriteAtomically"), 2);
}

TEST_F(ConfigStoreSeamTest, AFileThatCannotBeReadIsKeptAsideWithTheCause) {
  m_memory.AddFile(kPath, "<root><a>1</a></root>");
  m_files.FailNth(FileOperation::kRead, kPath, 1, EACCES);
  EXPECT_FALSE(m_store->Load());
  // A read error on a file that exists is treated like bad content: the file is moved away, since
  // the next save would otherwise replace settings nobody has read. The reason joins TinyXML's
  // message with the one from the file system.
  ASSERT_EQ(m_notices.size(), 1u);
  const std::string start = "Settings file " + std::string(kPath) +
                            " cannot be read (Failed to open file: ReadAll " + kPath +
                            ": Permission denied); kept as " + kPath + ".bad-";
  EXPECT_EQ(m_notices[0].rfind(start, 0), 0u) << m_notices[0];
  const std::vector<std::string> paths = m_memory.FilePaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(m_memory.FileText(paths[0]), "<root><a>1</a></root>");
}

TEST_F(ConfigStoreSeamTest, ABadFileThatCannotBeRenamedAsideStaysWhole) {
  m_memory.AddFile(kPath, "<root><a>1</b></root>");
  // Only the first rename fails. As nothing exists under the name tried, the store concludes that
  // renaming does not work here and gives up at once, without trying a numbered name that would
  // have succeeded.
  m_files.FailNth(FileOperation::kRename, kPath, 1, EBUSY);
  EXPECT_TRUE(m_store->SetString("/root", "a", "2"));
  EXPECT_EQ(m_notices.front(), "Settings file " + std::string(kPath) +
                                  " cannot be read (Error reading end tag.) and cannot be "
                                  "renamed aside; settings will not be saved");
  EXPECT_EQ(m_memory.FileText(kPath), "<root><a>1</b></root>");
  EXPECT_EQ(m_files.Count("WriteAtomically"), 0);
}

TEST(ProcessConfigStoreTest, IsOneStoreForTheWholeProcess) {
  // The other thread asks first, so the store is constructed there and the main thread must be
  // given that same object. Only addresses are taken, so the store does not load or write a file
  // here.
  ConfigStore* fromOtherThread = nullptr;
  std::thread other([&] { fromOtherThread = &ProcessConfigStore(); });
  other.join();
  EXPECT_EQ(&ProcessConfigStore(), fromOtherThread);
}

}  // namespace
}  // namespace qv
