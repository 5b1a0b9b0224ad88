#include "service/service_components.h"

#include "console/config_store.h"
#include "controller/controller_channel.h"

namespace qv {
namespace {

ControllerChannel& ProcessChannel() { return *ControllerChannel::Instance(); }

}  // namespace

ServiceComponents::ServiceComponents()
    : m_store(ProcessConfigStore()), m_channelSource(ProcessChannel) {}

ServiceComponents::ServiceComponents(ChannelSource channel)
    : m_ownStore(std::make_unique<ConfigStore>()),
      m_store(*m_ownStore),
      m_channelSource(std::move(channel)) {}

ServiceComponents::~ServiceComponents() = default;

ControllerChannel& ServiceComponents::Channel() {
  std::call_once(m_channelAsked, [this] { m_channel = &m_channelSource(); });
  return *m_channel;
}

}  // namespace qv
