#include "launcher/console_address.h"

#include <tinyxml.h>

#include "common/dotted_ipv4.h"
#include "common/hex_to_int.h"
#include "common/trim_blanks.h"
#include "common/xml_parse_text.h"

namespace qv {
namespace {

// The service reads a number through a 10-byte buffer that takes the
// element's first text with its terminator.
constexpr size_t kLongestNumberText = 9;

// Parses the settings file text as the service reads it; false when the
// service would start with empty settings instead (it sets a file that
// does not parse, or holds a zero byte, aside).
bool ParseSettings(std::string_view settings, TiXmlDocument* document) {
  if (settings.find('\0') != std::string_view::npos) return false;
  document->Parse(XmlParseText(settings).c_str());
  return !document->Error();
}

}  // namespace

uint16_t ConsolePortFromSettings(std::string_view settings) {
  TiXmlDocument document;
  if (!ParseSettings(settings, &document)) return kDefaultConsolePort;
  const TiXmlElement* root = document.FirstChildElement("root");
  const TiXmlElement* element = root ? root->FirstChildElement("configport") : nullptr;
  if (element == nullptr) return kDefaultConsolePort;
  const TiXmlNode* first = element->FirstChild();
  std::string text = first ? first->ValueStr() : std::string();
  if (text.size() > kLongestNumberText) text.clear();
  const auto port = static_cast<uint16_t>(HexToInt(text));
  return port != 0 ? port : kDefaultConsolePort;
}

std::string ConsoleHostFromSettings(std::string_view settings,
                                    const HostAddressCheck& isHostAddress) {
  TiXmlDocument document;
  if (!ParseSettings(settings, &document)) return kConsoleHostName;
  const TiXmlElement* root = document.FirstChildElement("root");
  const TiXmlElement* element = root ? root->FirstChildElement("listenaddress") : nullptr;
  const char* stored = element ? element->GetText() : nullptr;
  if (stored == nullptr) return kConsoleHostName;
  std::string text = stored;
  TrimBlanks(text);
  const std::optional<uint32_t> address = ParseDottedIpv4(text);
  if (!address || *address == 0 || !isHostAddress(*address)) return kConsoleHostName;
  return DottedIpv4Text(*address);
}

std::string ConsoleUrl(uint16_t port) { return ConsoleUrl(kConsoleHostName, port); }

std::string ConsoleUrl(std::string_view host, uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/";
}

}  // namespace qv
