#pragma once

#include <functional>
#include <memory>
#include <iostream>
#include <mutex>
#include <string>
#include <ostream>

#include "common/critical_lock.h"
#include "common/service_metrics.h"
#include "console/argon2id_hasher.h"
#include "net/instance_id_allocator.h"
#include "service/listen_address_wait.h"
#include "platform/file_system.h"
#include "snmp/net_snmp_trap_sender.h"
#include "snmp/trap_notifier.h"
#include "web/web_options.h"

namespace qv {

class ConfigStore;
class ControllerChannel;
class MailNotifier;
class SecretSealer;
class UserAccounts;
class UserAccountsFile;

// The objects the service's parts share, made or received here once and
// handed down by reference: the file system every file operation goes
// through, the settings store, the controller channel, the instance-ID
// allocator of every connection server, the console's web options, the
// send lock of every console response, the service's metrics (handed to
// each part that keeps a figure), the e-mail notifier and the trap
// notifier (on the settings store, sending through the one Net-SNMP sender,
// which is made here before any thread can send). The proxy server
// owns one; nothing below it reaches for a process-wide object itself.
//
// Threading: the web options are set by the owner before any server is
// built and only read afterwards. Channel may be called from any thread (the
// first call asks the source, once), and so may Mail (made on its first
// call, in the folder SetProgramFolder gave) and Accounts (the same). The
// rest lock themselves (the file
// system must outlive the components). The trap notifier locks itself.
class ServiceComponents {
 public:
  // Yields the controller channel; asked once, on the first Channel call.
  using ChannelSource = std::function<ControllerChannel&()>;

  // The program's own: the real file system, the process's settings store
  // and its controller channel, which finds the controllers when first
  // asked for.
  ServiceComponents();
  // A settings store of its own on the real file system and the channel
  // `channel` yields (tests).
  explicit ServiceComponents(ChannelSource channel);
  // The same on `files` (not owned), for tests that put another file system
  // under the service; the trap notifier's console lines go to `out` (must
  // outlive the components).
  ServiceComponents(ChannelSource channel, FileSystem& files, std::ostream& out = std::cout);
  ~ServiceComponents();
  ServiceComponents(const ServiceComponents&) = delete;
  ServiceComponents& operator=(const ServiceComponents&) = delete;

  FileSystem& Files() { return m_files; }
  ConfigStore& Store() { return m_store; }
  ControllerChannel& Channel();
  InstanceIdAllocator& InstanceIds() { return m_instanceIds; }
  WebOptions& Web() { return m_web; }
  CriticalLock& SendLock() { return m_sendLock; }
  TrapNotifier& Traps() { return m_traps; }
  ServiceMetrics& Metrics() { return m_metrics; }
  // How long a start waits for a listen address that is not yet this
  // host's (see ListenAddressWait).
  std::chrono::milliseconds ListenAddressWaitLimit() const { return m_listenAddressWait; }
  void SetListenAddressWaitLimit(std::chrono::milliseconds limit) { m_listenAddressWait = limit; }

  // Where the e-mail notifier keeps its key and its spool (the program's
  // folder; empty: the running program's own). Called by the owner before
  // the first Mail call; later calls change nothing.
  void SetProgramFolder(std::string folder);
  MailNotifier& Mail();
  // Seals the SNMPv3 pass phrases with the e-mail password's key (in the
  // same folder); made on its first call, as Mail.
  SecretSealer& Sealer();
  // The console's accounts, in the accounts file of the same folder; made
  // on the first call, like Mail. Its console lines go to standard output.
  UserAccounts& Accounts();

 private:
  // The parts made here get the metrics before any thread runs.
  void HandMetricsOn();
  // The folder SetProgramFolder gave, else the running program's own.
  std::string ProgramFolderOrOwn() const;

  FileSystem& m_files;
  ServiceMetrics m_metrics;  // its start time is the components' making
  std::unique_ptr<ConfigStore> m_ownStore;  // null for the process's store
  ConfigStore& m_store;
  ChannelSource m_channelSource;
  std::once_flag m_channelAsked;
  ControllerChannel* m_channel = nullptr;  // written once under m_channelAsked
  InstanceIdAllocator m_instanceIds;
  WebOptions m_web;
  CriticalLock m_sendLock;
  NetSnmpTrapSender m_trapSender;
  TrapNotifier m_traps;  // on m_store, sends through m_trapSender
  std::string m_programFolder;  // written before the first Mail call
  std::once_flag m_mailMade;
  std::unique_ptr<MailNotifier> m_mail;  // written once under m_mailMade
  std::once_flag m_sealerMade;
  std::unique_ptr<SecretSealer> m_sealer;  // written once under m_sealerMade
  Argon2idHasher m_passwordHasher = Argon2idHasher::Interactive();
  std::once_flag m_accountsMade;
  std::unique_ptr<UserAccountsFile> m_accounts;  // written once under m_accountsMade
  std::chrono::milliseconds m_listenAddressWait = ListenAddressWait::kLimit;  // set before Init
};

}  // namespace qv
