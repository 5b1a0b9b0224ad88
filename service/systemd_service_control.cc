#include "service/systemd_service_control.h"

#include <cerrno>

#include "service/service_status.h"
#include "service/unit_file_text.h"

namespace qv {
namespace {

std::string UnitNameOf(const std::string& serviceName) {
  std::string name = serviceName;
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name + ".service";
}

bool Accepts(const ServiceStatus& status, uint32_t control) {
  if (status.currentState == kStateStopped) return false;
  switch (control) {
    case kControlStop: return (status.controlsAccepted & kAcceptStop) != 0;
    case kControlPause:
    case kControlContinue: return (status.controlsAccepted & kAcceptPauseContinue) != 0;
    case kControlShutdown: return false;  // only the system sends it
    default: return true;                  // interrogate and the like
  }
}

}  // namespace

SystemdServiceControl::SystemdServiceControl(ServiceManager& manager) : m_manager(manager) {}

int SystemdServiceControl::OpenManager() { return m_manager.Connect(); }

int SystemdServiceControl::Create(const std::string& name, const std::string&,
                                         const std::string& programPath) {
  std::string unitText;
  if (!UnitFileText(programPath, unitText)) return EINVAL;
  return m_manager.CreateUnit(UnitNameOf(name), unitText);
}

int SystemdServiceControl::Open(const std::string& name, uint32_t) {
  m_unitName.clear();
  const std::string unitName = UnitNameOf(name);
  UnitState unit;
  int error = m_manager.QueryUnit(unitName, unit);
  if (error != 0) return error;
  if (unit.loadState == "not-found") return ENOENT;
  m_unitName = unitName;
  m_opened = unit;
  return 0;
}

int SystemdServiceControl::Start() {
  if (m_unitName.empty()) return EBADF;
  if (StatusFromUnit(m_opened).currentState != kStateStopped) return EBUSY;
  return m_manager.StartUnit(m_unitName);
}

int SystemdServiceControl::Control(uint32_t control, ServiceStatus& status) {
  if (m_unitName.empty()) return EBADF;
  const ServiceStatus before = StatusFromUnit(m_opened);
  if (!Accepts(before, control)) return EINVAL;
  if (control == kControlStop) {
    int error = m_manager.StopUnit(m_unitName);
    if (error != 0) return error;
  }
  // On a failed query the status before the control is shown.
  if (QueryStatus(status) != 0) status = before;
  return 0;
}

int SystemdServiceControl::QueryStatus(ServiceStatus& status) {
  if (m_unitName.empty()) return EBADF;
  UnitState unit;
  int error = m_manager.QueryUnit(m_unitName, unit);
  if (error != 0) return error;
  status = StatusFromUnit(unit);
  return 0;
}

int SystemdServiceControl::Delete() {
  if (m_unitName.empty()) return EBADF;
  return m_manager.DeleteUnit(m_unitName);
}

void SystemdServiceControl::Close() { m_unitName.clear(); }

}  // namespace qv
