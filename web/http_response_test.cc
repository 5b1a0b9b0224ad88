/*
 * Checks responses byte for byte, along with the content-type lookup, the date text and the
 * whole-file read behind them. The fixture makes senders over the real file system or a given one;
 * a RecordingClient keeps the bytes sent and the length, flag and timeout of its sends, which the
 * tests compare with a header block written out by hand. As the date changes, WithoutDate blanks
 * it in the actual bytes first. Senders refer to the file system and the fixture's send lock, so
 * both must stay alive while a sender is in use.
 */
#include "web/http_response.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "testing/faulty_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_folder.h"
#include "testing/recording_client.h"

namespace qv {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The list is a second copy of the extension table: a type, then its extensions. Once all of them
// are found, the equal count of 68 on both sides rules out a table entry that the list lacks. A
// new extension therefore needs a word here and both counts raised.
TEST(MimeTypes, EveryEntryOfTheTable) {
  const char* table =
      "application/xml xsl xml\n"
      "application/octet-stream log bin dll exe\n"
      "application/msword doc\napplication/pdf pdf\napplication/pkcs7-mime p7c\n"
      "application/postscript ai eps ps\napplication/rtf rtf\napplication/vnd.fdf fdf\n"
      "application/x-arj arj\napplication/x-gzip gz\napplication/x-java-class class\n"
      "application/x-javascript js\napplication/x-lzh lzh\napplication/x-ms-shortcut lnk\n"
      "application/x-tar tar\napplication/x-winhelp hlp\napplication/x-x509-ca-cert cer\n"
      "application/zip zip\napplication/x-compressed cab\naudio/aiff aif aifc aiff\n"
      "audio/basic au snd\naudio/midi mid rmi\naudio/mpeg mp3\naudio/voxware vox\n"
      "audio/wav wav\naudio/x-pn-realaudio ra ram\nimage/bmp bmp\nimage/gif gif\n"
      "image/jpeg jpeg jpg\nimage/tiff tif tiff\nimage/xbm xbm\nmodel/vrml wrl\n"
      "text/html htm html\ntext/plain c cpp def h txt\ntext/richtext rtx\n"
      "text/x-java-source java\ntext/css css\nvideo/mpeg mpeg mpg mpe\nvideo/msvideo avi\n"
      "video/quicktime mov qt\nwwwserver/html-ssi shtml\n"
      "wwwserver/isapi asa asp cfm dbm isa plx\n";
  std::istringstream lines(table);
  std::string line;
  std::size_t entries = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string type, extension;
    words >> type;
    while (words >> extension) {
      SCOPED_TRACE(extension);
      // The old text makes a lookup fail that leaves its output alone or appends to it.
      std::string found = "stale";
      LookupMimeType("dir/file." + extension, found);
      EXPECT_EQ(found, type);
      ++entries;
    }
  }
  EXPECT_EQ(entries, 68u);
  EXPECT_EQ(MimeTableSize(), 68u);
}

// The text after the last dot is looked up even when that dot is in a folder's name: "a.d/file"
// gives "d/file", which has no entry. "LOGO.GIF" and "x.Htm" miss by case alone, and "trailing."
// gives an empty extension.
TEST(MimeTypes, PathsWithoutAKnownExtension) {
  const char* paths[] = {"noext",  "favicon.ico", "applet.jar", "LOGO.GIF", "x.Htm",
                         "a.d/file", "a.d\\file",  "trailing.",  ""};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string type = "stale";
    LookupMimeType(path, type);
    EXPECT_EQ(type, "");
  }
  std::string type;
  // Both "tar" and "gz" have entries, so the result shows that the last dot decides.
  LookupMimeType("archive.tar.gz", type);
  EXPECT_EQ(type, "application/x-gzip");
}

// The instants sit where calendar arithmetic tends to slip: the epoch itself, the leap day of a
// century year, the last second of a leap year, and a time past the range of a signed 32-bit count
// (4102444800 against 2147483647).
TEST(HttpDate, KnownInstants) {
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
      {1720000000, "Wed, 03 Jul 2024 09:46:40 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatHttpDate(system_clock::time_point(seconds(c.seconds))), c.text);
  }
}

TEST(HttpDate, NowHasTheFixedForm) {
  std::string text;
  FormatHttpDate(text);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT")))
      << text;
}

TEST(HttpDate, NowIsTheCurrentSecondOnEveryCall) {
  // Two calls a second apart: the second must not repeat the first's text.
  for (int i = 0; i < 2; ++i) {
    // The clock may tick between these calls, so the text may equal either neighbour; comparing
    // with one of them alone would fail now and then.
    const std::string before = FormatHttpDate(system_clock::now());
    std::string text;
    FormatHttpDate(text);
    const std::string after = FormatHttpDate(system_clock::now());
    EXPECT_TRUE(text == before || text == after) << before << " / " << text << " / " << after;
    // 1100 ms is more than a second, so the second pass has to produce a new text. After that pass
    // there is nothing left to wait for.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

// Test content in which a repeated or swapped chunk shows. i * 7 alone repeats after 256 bytes,
// and both 2048 and 15360 are multiples of 256, so all chunks would look alike; i / 251 shifts the
// values. Byte 0 is 0, byte 2048 is 8 and byte 15360 is 61.
std::string Pattern(std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return content;
}

TEST(WholeFile, SizesAroundTheChunkBoundaries) {
  TempFolder folder;
  // Whole multiples of 15360 (one, two and three times), sizes one byte off them, and 200000,
  // which is 13 chunks and 320 bytes.
  const std::size_t sizes[] = {1, 15359, 15360, 15361, 30720, 46080, 46081, 200000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content = Pattern(size);
    std::string path = folder.Write("f" + std::to_string(size), content);
    // The leftover byte must be gone afterwards: the read replaces the block and does not append
    // to it.
    std::vector<char> block = {'x'};
    ASSERT_EQ(ReadWholeFile(DefaultFileSystem(), path, block), size);
    EXPECT_EQ(std::string(block.begin(), block.end()), content);
  }
}

TEST(WholeFile, NothingToRead) {
  TempFolder folder;
  std::string empty = folder.Write("empty", "");
  // Writing "sub/x" brings the folder "sub" into being, so that the third path below names a
  // directory.
  std::string dir = folder.Write("sub/x", "x");
  const std::string paths[] = {empty, folder.Path() + "missing", folder.Path() + "sub"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::vector<char> block;
    EXPECT_EQ(ReadWholeFile(DefaultFileSystem(), path, block), 0u);
  }
}

// Replaces the Date line's value, which changes every second.
std::string WithoutDate(const std::string& response) {
  // The match starts at a line break and stops after the first hit, so a body that holds a date
  // line keeps it. A text without a date line, such as the empty one of a response never sent,
  // comes back unchanged.
  return std::regex_replace(response, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n",
                            std::regex_constants::format_first_only);
}

// The expected header block, with the date already blanked. The server name is spelled out instead
// of taken from kServerName, so that a change of the constant fails the tests. The block ends with
// the blank line; tests with extra header lines cut those last two characters and put them back
// after the lines.
std::string Header(const char* status, std::size_t length, const char* connection,
                   const char* type) {
  return std::string("HTTP/1.0 ") + status + "\r\nDate: D\r\nServer: Corvane Volumark " +
         "WebServer/0.1b\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: " + connection + "\r\nContent-Type: " + type + "\r\n\r\n";
}

class ResponseTest : public ::testing::Test {
 protected:
  // A sender on the real file system with the error pages of `errorFolder`
  // (the test's folder when empty) and the default send time limit unless
  // told otherwise.
  ResponseSender Sender(const std::string& errorFolder = "",
                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return SenderOn(DefaultFileSystem(), errorFolder, limit);
  }
  // The same, reading every file through `files`.
  ResponseSender SenderOn(FileSystem& files, const std::string& errorFolder = "",
                          std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    WebOptions options;
    // An empty argument means the test's folder here, so this helper cannot make a sender whose
    // folder setting is empty; the ErrorPages test constructs its senders directly for that.
    options.errorPageFolder = errorFolder.empty() ? m_folder.Path() : errorFolder;
    options.sendTimeLimit = limit;
    return ResponseSender(files, options, m_sendLock);
  }

  TempFolder m_folder;
  RecordingClient m_client;
  CriticalLock m_sendLock;
};

TEST_F(ResponseTest, ExactBytesOfAResponse) {
  std::string path = m_folder.Write("page.htm", "<p>hello</p>");
  ASSERT_EQ(Sender().SendResponse(&m_client, path, kStatusOk, false), kResponseSent);
  EXPECT_EQ(WithoutDate(m_client.sent), Header("200 OK", 12, "close", "text/html") + "<p>hello</p>");
  // Header and body in one plain send: one packet, one wake-up of the peer.
  ASSERT_EQ(m_client.sends.size(), 1u);
  EXPECT_EQ(m_client.sends[0].length, static_cast<int>(m_client.sent.size()));
  EXPECT_FALSE(m_client.sends[0].more);
}

// The size of the header block SendResponse makes for a ".gif" of `length`
// bytes; the blanked date "D" stands for the 29 characters of a real one.
std::size_t GifHeaderSize(std::size_t length) {
  // The size depends on the digits of `length`: 182 bytes for a length of 4, 185 for 2048.
  return Header("200 OK", length, "close", "image/gif").size() - 1 + 29;
}

TEST_F(ResponseTest, PiecesOfTheResponseEndWithOnePlainSend) {
  const std::size_t piece = 2048;
  // The largest body that still shares one piece with its header: 2048 - 185 = 1863. Taking the
  // header size for 2048 is right because 1863 has four digits too.
  const std::size_t fills = piece - GifHeaderSize(piece);
  const std::size_t sizes[] = {1, fills - 1, fills, fills + 1, piece, 15360, 100000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string content = Pattern(size);
    std::string path = m_folder.Write("f.gif", content);
    RecordingClient client;
    ASSERT_EQ(Sender().SendResponse(&client, path, kStatusOk, false), kResponseSent);
    ASSERT_EQ(WithoutDate(client.sent), Header("200 OK", size, "close", "image/gif") + content);
    const std::size_t total = client.sent.size();
    // Pieces rounded up: a body of 1863 makes 2048 bytes and one send, 1864 makes 2049 and a
    // second send of one byte, and 100000 makes 100187 and 49 sends.
    ASSERT_EQ(client.sends.size(), (total + piece - 1) / piece);
    for (std::size_t i = 0; i < client.sends.size(); ++i) {
      SCOPED_TRACE(i);
      const bool last = i + 1 == client.sends.size();
      EXPECT_EQ(client.sends[i].more, !last);
      EXPECT_EQ(static_cast<std::size_t>(client.sends[i].length),
                last ? total - piece * i : piece);
    }
  }
}

// The header line stays, with nothing after "Content-Type: ", and the response still counts as
// sent.
TEST_F(ResponseTest, UnknownTypeGivesAnEmptyContentType) {
  std::string path = m_folder.Write("images/favicon.ico", "ICO");
  ASSERT_EQ(Sender().SendResponse(&m_client, path, kStatusOk, true), kResponseSent);
  EXPECT_EQ(WithoutDate(m_client.sent), Header("200 OK", 3, "Keep-Alive", "") + "ICO");
}

TEST_F(ResponseTest, ExactlyOneChunkOfFile) {
  std::string content = Pattern(15360);
  std::string path = m_folder.Write("big.gif", content);
  ASSERT_EQ(Sender().SendResponse(&m_client, path, kStatusOk, false), kResponseSent);
  EXPECT_EQ(WithoutDate(m_client.sent), Header("200 OK", 15360, "close", "image/gif") + content);
}

// SendResponse reports the missing body and leaves the client alone; falling back to the not-found
// page is up to SendFile and SendContent.
TEST_F(ResponseTest, MissingOrEmptyFileSendsNothing) {
  std::string empty = m_folder.Write("empty.htm", "");
  EXPECT_EQ(Sender().SendResponse(&m_client, empty, kStatusOk, false), kResponseNoFile);
  EXPECT_EQ(Sender().SendResponse(&m_client, m_folder.Path() + "none.htm", kStatusOk, false),
            kResponseNoFile);
  EXPECT_TRUE(m_client.sends.empty());
}

// The capacity is the total the client takes over all its sends. For 3000 bytes the response is
// 3185 long, in pieces of 2048 and 1137: a capacity of 2047 cuts the first, 2048 leaves nothing
// for the second, and 3184 lacks just the last byte. The call that falls short is counted, and no
// call may follow it.
TEST_F(ResponseTest, ShortSendsFailTheResponse) {
  struct Case {
    std::size_t bodySize;
    std::size_t capacity;
    std::size_t sendCalls;
  } cases[] = {{4, 0, 1},       {4, GifHeaderSize(4) - 1, 1}, {4, GifHeaderSize(4) + 3, 1},
               {3000, 0, 1},    {3000, 2048, 2},             {3000, 2047, 1},
               {3000, GifHeaderSize(3000) + 2999, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bodySize << " bytes, capacity " << c.capacity);
    std::string path = m_folder.Write("page.gif", Pattern(c.bodySize));
    RecordingClient client;
    client.sendCapacity = c.capacity;
    EXPECT_EQ(Sender().SendResponse(&client, path, kStatusOk, false), kResponseSendFailed);
    EXPECT_EQ(client.sends.size(), c.sendCalls);
  }
}

// The deadline is set once for the whole response, so each send gets what remains of the 250 ms,
// at most 250000 microseconds. Zero must not reach the client, because SendAll gives up first.
TEST_F(ResponseTest, EverySendIsBoundedByTheTimeLimit) {
  std::string content = Pattern(100000);
  std::string path = m_folder.Write("big.jpg", content);
  ASSERT_EQ(Sender("", std::chrono::milliseconds(250)).SendResponse(&m_client, path, kStatusOk, false),
            kResponseSent);
  EXPECT_EQ(m_client.sent.substr(m_client.sent.size() - content.size()), content);
  ASSERT_GT(m_client.sends.size(), 2u);
  for (const RecordingClient::SendCall& call : m_client.sends) {
    EXPECT_GT(call.timeout_us, 0);
    EXPECT_LE(call.timeout_us, 250000);
  }
}

struct SendFileCase {
  const char* name;
  bool filePresent;
  bool keepAlive;
  bool errorPagePresent;
  // What SendFile returns: whether the connection may stay open, not whether the file was found.
  bool result;
  std::string expected;  // the whole response with the date blanked, or ""
};

// Asking for keep-alive matters only when the file itself goes out: the not-found page says
// "close" and gives false. With the error page missing too, not a byte is sent and the closing
// connection is the only answer.
TEST_F(ResponseTest, SendFileOutcomes) {
  const std::string notFound = Header("404 Resource not found", 9, "close", "text/html") +
                               "not found";
  const SendFileCase cases[] = {
      {"present", true, false, true, false, Header("200 OK", 4, "close", "text/html") + "page"},
      {"present, keep-alive", true, true, true, true,
       Header("200 OK", 4, "Keep-Alive", "text/html") + "page"},
      {"missing", false, false, true, false, notFound},
      {"missing, keep-alive asked", false, true, true, false, notFound},
      {"missing, no error page", false, true, false, false, ""},
  };
  for (const SendFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so that files written for an earlier one cannot turn a
    // missing file into a present one.
    TempFolder folder;
    if (c.filePresent) folder.Write("images/index.htm", "page");
    if (c.errorPagePresent) folder.Write("HTML/fnf.html", "not found");
    RecordingClient client;
    const ResponseSender sender = Sender(folder.Path());
    EXPECT_EQ(sender.SendFile(&client, folder.Path() + "images/index.htm", c.keepAlive),
              c.result);
    EXPECT_EQ(WithoutDate(client.sent), c.expected);
  }
}

TEST_F(ResponseTest, ContentFromMemoryIsSentAsAFileOfThatName) {
  MemoryFileSystem files;
  const ResponseSender sender = SenderOn(files);
  files.AddFile(sender.ErrorPagePath(kNotFoundPage), "not found");
  RecordingClient client;
  EXPECT_TRUE(sender.SendContent(&client, "controllers.htm", "<html/>", true));
  EXPECT_EQ(WithoutDate(client.sent), Header("200 OK", 7, "Keep-Alive", "text/html") + "<html/>");
  EXPECT_TRUE(files.Calls().empty());

  RecordingClient empty;
  // The empty body takes the same path as an unreadable file: the not-found page, false despite
  // the keep-alive asked for, and one read, that of the page.
  EXPECT_FALSE(sender.SendContent(&empty, "controllers.htm", "", true));
  EXPECT_EQ(WithoutDate(empty.sent),
            Header("404 Resource not found", 9, "close", "text/html") + "not found");
  EXPECT_EQ(files.Calls(),
            std::vector<std::string>{"ReadAll " + sender.ErrorPagePath(kNotFoundPage)});
}

// The caller's lines must each end with "\r\n", since the sender adds just the blank line after
// them.
TEST_F(ResponseTest, ExtraHeaderLinesGoAfterTheContentType) {
  MemoryFileSystem files;
  const ResponseSender sender = SenderOn(files);
  RecordingClient client;
  EXPECT_TRUE(sender.SendContent(&client, "snmp.htm", "<html/>", true, kBrowserPageHeaders));
  const std::string plain = Header("200 OK", 7, "Keep-Alive", "text/html");
  EXPECT_EQ(WithoutDate(client.sent),
            plain.substr(0, plain.size() - 2) +
                "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
                "X-Content-Type-Options: nosniff\r\n\r\n<html/>");
}

TEST_F(ResponseTest, AnErrorPageFromMemoryClosesTheConnection) {
  MemoryFileSystem files;
  const ResponseSender sender = SenderOn(files);
  RecordingClient client;
  EXPECT_FALSE(sender.SendErrorPage(&client, kStatusForbidden, "<p>no</p>"));
  const std::string plain = Header("403 Forbidden", 9, "close", "text/html");
  EXPECT_EQ(WithoutDate(client.sent),
            plain.substr(0, plain.size() - 2) + kBrowserPageHeaders + "\r\n<p>no</p>");
  EXPECT_TRUE(files.Calls().empty());

  RecordingClient full;
  // Ten bytes end inside the status line. The failed send is not retried, and the result is false
  // just as after a complete page.
  full.sendCapacity = 10;
  EXPECT_FALSE(sender.SendErrorPage(&full, kStatusForbidden, "<p>no</p>"));
  EXPECT_EQ(full.sends.size(), 1u);
}

TEST_F(ResponseTest, AFileThatFailsToReadIsAnsweredAsNotFound) {
  MemoryFileSystem memory;
  FaultyFileSystem files(memory);
  const ResponseSender sender = SenderOn(files);
  memory.AddFile("/web/page.htm", "page");
  memory.AddFile(sender.ErrorPagePath(kNotFoundPage), "not found");
  // The second read of the page fails, once. SendFile ignores the count ReadWholeFile returns and
  // sends what the block holds, so a failed read has to leave the block empty for the not-found
  // page to follow.
  files.FailNth(FileOperation::kRead, "/web/page.htm", 2, EIO);
  RecordingClient first;
  EXPECT_TRUE(sender.SendFile(&first, "/web/page.htm", true));
  EXPECT_EQ(WithoutDate(first.sent), Header("200 OK", 4, "Keep-Alive", "text/html") + "page");
  RecordingClient second;
  EXPECT_FALSE(sender.SendFile(&second, "/web/page.htm", true));
  EXPECT_EQ(WithoutDate(second.sent),
            Header("404 Resource not found", 9, "close", "text/html") + "not found");
  std::vector<char> block;
  // The third read works again: the failure belonged to one request and nothing of it is
  // remembered.
  EXPECT_EQ(ReadWholeFile(files, "/web/page.htm", block), 4u);
}

// Part of the first response is already out, so the peer would take a second header block for the
// rest of the first. One send shows that nothing followed.
TEST_F(ResponseTest, FailedSendIsNotFollowedByTheNotFoundPage) {
  m_folder.Write("HTML/fnf.html", "not found");
  std::string path = m_folder.Write("page.htm", "page");
  m_client.sendCapacity = 10;
  EXPECT_FALSE(Sender().SendFile(&m_client, path, true));
  EXPECT_EQ(m_client.sends.size(), 1u);
}

// An empty setting stays empty and gives a relative path, a missing final slash is added and an
// existing one is not doubled. The "%s" must come through as plain text, which it does because the
// path is joined and not formatted.
TEST(ErrorPages, FolderSetting) {
  struct Case {
    const char* folder;
    const char* page;
    const char* path;
  };
  const Case cases[] = {
      {"", kNotFoundPage, "HTML/fnf.html"},
      {"/opt/qv", kNotImplementedPage, "/opt/qv/HTML/mna.html"},
      {"/opt/100%s/", kNotFoundPage, "/opt/100%s/HTML/fnf.html"},
  };
  MemoryFileSystem files;
  CriticalLock sendLock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    WebOptions options;
    options.errorPageFolder = c.folder;
    EXPECT_EQ(ResponseSender(files, options, sendLock).ErrorPagePath(c.page), c.path);
  }
}

}  // namespace
}  // namespace qv
