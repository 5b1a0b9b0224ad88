#include "notify/found_controller_memory.h"

#include <algorithm>
#include <string>

#include "common/hex_escaped_text.h"
#include "notify/controller_alerts.h"

namespace qv {
namespace {

constexpr char kFoundPath[] = "/root/found";
constexpr char kCount[] = "count";
// At most this many are remembered: the channel finds no more.
constexpr int32_t kMaxRemembered = static_cast<int32_t>(ControllerChannel::kMaxControllers);
constexpr size_t kTextBufferSize = 128;

std::string EntryPath(int32_t number) {
  return std::string(kFoundPath) + "/controller" + std::to_string(number);
}

std::string StoredText(ConfigStore& store, const std::string& path, const char* name) {
  char text[kTextBufferSize] = {};
  if (!store.GetString(path.c_str(), name, text, sizeof(text))) return "";
  return text;
}

}  // namespace

std::vector<ControllerIdentity> FoundControllerMemory::Load() {
  std::vector<ControllerIdentity> remembered;
  int32_t count = 0;
  if (!m_store.GetInt(kFoundPath, kCount, &count)) return remembered;
  for (int32_t number = 1; number <= std::min(count, kMaxRemembered); ++number) {
    const std::string path = EntryPath(number);
    ControllerIdentity identity;
    int32_t port = 0;
    uint8_t pathId = 0, targetId = 0;
    if (!m_store.GetInt(path.c_str(), "port", &port) ||
        !m_store.GetByte(path.c_str(), "path", &pathId) ||
        !m_store.GetByte(path.c_str(), "target", &targetId)) {
      continue;  // a damaged entry is not reported as missing
    }
    identity.port = static_cast<uint32_t>(port);
    identity.pathId = pathId;
    identity.targetId = targetId;
    identity.vendor = StoredText(m_store, path, "vendor");
    identity.product = StoredText(m_store, path, "product");
    identity.revision = StoredText(m_store, path, "revision");
    remembered.resize(static_cast<size_t>(number));
    remembered[static_cast<size_t>(number - 1)] = identity;
  }
  return remembered;
}

void FoundControllerMemory::Save(const std::vector<ControllerIdentity>& found) {
  ConfigStore::DeferredSave oneSave(m_store);
  m_store.SetInt(kFoundPath, kCount, static_cast<int32_t>(found.size()));
  int32_t number = 0;
  for (const ControllerIdentity& raw : found) {
    const ControllerIdentity identity = Stored(raw);
    const std::string path = EntryPath(++number);
    m_store.SetInt(path.c_str(), "port", static_cast<int32_t>(identity.port));
    m_store.SetByte(path.c_str(), "path", identity.pathId);
    m_store.SetByte(path.c_str(), "target", identity.targetId);
    m_store.SetString(path.c_str(), "vendor", identity.vendor.c_str());
    m_store.SetString(path.c_str(), "product", identity.product.c_str());
    m_store.SetString(path.c_str(), "revision", identity.revision.c_str());
  }
  oneSave.Finish();
}

ControllerIdentity FoundControllerMemory::Stored(ControllerIdentity identity) {
  for (std::string* text : {&identity.vendor, &identity.product, &identity.revision}) {
    *text = HexEscapedText(*text);
    if (text->size() >= kTextBufferSize) text->resize(kTextBufferSize - 1);
  }
  return identity;
}

std::vector<AlertEvent> FoundControllerMemory::MissingAlerts(
    const std::vector<ControllerIdentity>& remembered,
    const std::vector<ControllerIdentity>& found, const AlertTime& now) {
  std::vector<ControllerIdentity> present;
  for (const ControllerIdentity& identity : found) present.push_back(Stored(identity));
  std::vector<AlertEvent> alerts;
  for (size_t i = 0; i < remembered.size(); ++i) {
    const ControllerIdentity& gone = remembered[i];
    if (gone == ControllerIdentity{}) continue;  // a damaged entry
    if (std::find(present.begin(), present.end(), gone) != present.end()) continue;
    alerts.push_back(ControllerAlerts::NotFound(static_cast<uint32_t>(i + 1), gone, now));
  }
  return alerts;
}

}  // namespace qv
