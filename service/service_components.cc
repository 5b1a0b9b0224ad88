#include "service/service_components.h"

#include <utility>

#include "console/config_store.h"
#include "controller/controller_channel.h"

namespace qv {
namespace {

ControllerChannel& ProcessChannel() { return *ControllerChannel::Instance(); }

}  // namespace

ServiceComponents::ServiceComponents()
    : m_files(DefaultFileSystem()),
      m_store(ProcessConfigStore()),
      m_channelSource(ProcessChannel),
      m_traps(m_store, m_trapSender) {}

ServiceComponents::ServiceComponents(ChannelSource channel)
    : ServiceComponents(std::move(channel), DefaultFileSystem()) {}

ServiceComponents::ServiceComponents(ChannelSource channel, FileSystem& files,
                                     std::ostream& out)
    : m_files(files),
      m_ownStore(std::make_unique<ConfigStore>(files)),
      m_store(*m_ownStore),
      m_channelSource(std::move(channel)),
      m_traps(m_store, m_trapSender, out) {}

ServiceComponents::~ServiceComponents() = default;

ControllerChannel& ServiceComponents::Channel() {
  std::call_once(m_channelAsked, [this] { m_channel = &m_channelSource(); });
  return *m_channel;
}

}  // namespace qv
