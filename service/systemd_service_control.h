#pragma once

#include <string>

#include "platform/service_control.h"
#include "platform/service_manager.h"

namespace qv {

// The service control manager's calls on systemd: a service is the unit
// "<name in lower case>.service", created from the unit text of its program.
// Starting a service that is not stopped fails, and a control the status
// does not accept fails without reaching systemd, as the service control
// manager does; systemd itself would take both silently.
//
// Threading: one thread, as the manager.
class SystemdServiceControl : public ServiceControlManager {
 public:
  explicit SystemdServiceControl(ServiceManager& manager);

  int OpenManager() override;
  int Create(const std::string& name, const std::string& displayName,
                    const std::string& programPath) override;
  int Open(const std::string& name, uint32_t access) override;
  int Start() override;
  int Control(uint32_t control, ServiceStatus& status) override;
  int QueryStatus(ServiceStatus& status) override;
  int Delete() override;
  void Close() override;

 private:
  ServiceManager& m_manager;
  std::string m_unitName;  // of the open service; empty when none is open
  UnitState m_opened;      // the unit as OpenService found it
};

}  // namespace qv
