#include "service/service_components.h"

#include <iostream>
#include <utility>

#include "console/config_store.h"
#include "controller/controller_channel.h"
#include "mail/mail_notifier.h"
#include "platform/program_folder.h"

namespace qv {
namespace {

ControllerChannel& ProcessChannel() { return *ControllerChannel::Instance(); }

// The mail notifier's lines about an unusable password key go to the
// console, as every other line of the service.
std::unique_ptr<MailNotifier> MakeMailNotifier(FileSystem& files) {
  return std::make_unique<MailNotifier>(files, ProgramFolder(), std::cout);
}

}  // namespace

ServiceComponents::ServiceComponents()
    : m_files(DefaultFileSystem()),
      m_store(ProcessConfigStore()),
      m_channelSource(ProcessChannel),
      m_mail(MakeMailNotifier(m_files)) {}

ServiceComponents::ServiceComponents(ChannelSource channel)
    : ServiceComponents(std::move(channel), DefaultFileSystem()) {}

ServiceComponents::ServiceComponents(ChannelSource channel, FileSystem& files)
    : m_files(files),
      m_ownStore(std::make_unique<ConfigStore>(files)),
      m_store(*m_ownStore),
      m_channelSource(std::move(channel)),
      m_mail(MakeMailNotifier(m_files)) {}

ServiceComponents::~ServiceComponents() = default;

MailNotifier& ServiceComponents::Mail() { return *m_mail; }

ControllerChannel& ServiceComponents::Channel() {
  std::call_once(m_channelAsked, [this] { m_channel = &m_channelSource(); });
  return *m_channel;
}

}  // namespace qv
