/*
 * Drives systemd through its D-Bus manager object, while the unit files themselves are written and
 * removed through UnitFileFolder. Connect opens the one bus connection that the other operations
 * share; before it is called they answer ENOTCONN. Starting and stopping go by unit name, whereas
 * a query first asks the manager for the unit's object path and then reads properties from that
 * object. sd-bus reports failures as negative errno values, which are turned into the positive
 * numbers callers expect. Replies, texts and error records from sd-bus are held by small owners,
 * so early returns release them.
 */
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/service_manager.h"
#include "platform/unit_file_folder.h"

namespace qv {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// One unit object carries both the Unit and the Service interface, so a property read must name
// the interface that defines the property.
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// Outgoing messages still queued are flushed before the connection is closed and the reference
// dropped.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus hands over property texts allocated with malloc, so they must go back through free and
// not delete.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using TextPtr = std::unique_ptr<char, FreeText>;

// Owns the error record of one call.
class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&m_error); }
  // A copy would share the record's strings and free them a second time.
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &m_error; }

 private:
  // sd-bus needs an empty record to write into; freeing one that was never filled does nothing.
  sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

// An empty address opens the system bus in one call; any other address needs the separate steps
// below. `bus` takes ownership before the result is checked, so no early return leaks the
// connection object.
int OpenBus(const std::string& address, BusPtr& bus) {
  sd_bus* raw = nullptr;
  int result = 0;
  if (address.empty()) {
    result = sd_bus_open_system(&raw);
    bus.reset(raw);
    return result < 0 ? -result : 0;
  }
  result = sd_bus_new(&raw);
  bus.reset(raw);
  if (result < 0) return -result;
  if ((result = sd_bus_set_address(raw, address.c_str())) < 0) return -result;
  // Tells sd-bus that the other end is a bus daemon, so that starting also sends the Hello call
  // the daemon expects first. Like the address, it has to be set before the start.
  if ((result = sd_bus_set_bus_client(raw, 1)) < 0) return -result;
  if ((result = sd_bus_start(raw)) < 0) return -result;
  return 0;
}

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string unitFolder, std::string busAddress)
      : m_folder(std::move(unitFolder)), m_address(std::move(busAddress)) {}

  int Connect() override { return OpenBus(m_address, m_bus); }

  int CreateUnit(const std::string& unitName, const std::string& text) override {
    // Checked before the file is written, so that no unit file is left behind that the manager was
    // never told about.
    if (!m_bus) return ENOTCONN;
    int error = m_folder.Create(unitName, text);
    // Create fails when the unit file already exists, and returning here keeps the undo below from
    // deleting that older file.
    if (error != 0) return error;
    error = Reload();
    if (error != 0) m_folder.Remove(unitName);  // unknown to the manager: undo
    return error;
  }

  int DeleteUnit(const std::string& unitName) override {
    if (!m_bus) return ENOTCONN;
    int error = m_folder.Remove(unitName);
    if (error != 0) return error;
    // The file is already gone here; a failed reload is reported but does not bring it back.
    return Reload();
  }

  // A unit without a file is not an error: the manager still yields an object for it, whose
  // LoadState reads "not-found". `state` is filled step by step, so after an error it may mix old
  // and new values.
  int QueryUnit(const std::string& unitName, UnitState& state) override {
    std::string path;
    int error = LoadUnit(unitName, path);
    if (error != 0) return error;
    if ((error = GetText(path, kUnit, "LoadState", state.loadState)) != 0) return error;
    if ((error = GetText(path, kUnit, "ActiveState", state.activeState)) != 0) return error;
    // A unit that is not loaded has no service properties.
    state.statusText.clear();
    // Reset ahead of the early return below, so a `state` reused between polls does not keep
    // values from when the unit was loaded.
    state.execMainStatus = 0;
    if ((error = GetJob(path, state.jobId)) != 0) return error;
    if (state.loadState != "loaded") return 0;
    if ((error = GetText(path, kService, "StatusText", state.statusText)) != 0) return error;
    BusError busError;
    int32_t status = 0;
    // 'i' is D-Bus's signed 32-bit integer, so the target must be an int32_t. Reading into a local
    // leaves the 0 set above in place when the call fails.
    int result = sd_bus_get_property_trivial(m_bus.get(), kSystemd, path.c_str(), kService,
                                             "ExecMainStatus", busError.get(), 'i', &status);
    if (result < 0) return -result;
    state.execMainStatus = status;
    return 0;
  }

  int StartUnit(const std::string& unitName) override { return QueueJob("StartUnit", unitName); }
  int StopUnit(const std::string& unitName) override { return QueueJob("StopUnit", unitName); }

 private:
  // The call blocks until the manager replies, so CreateUnit and DeleteUnit return only after it
  // has answered.
  int Reload() {
    BusError busError;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(m_bus.get(), kSystemd, kManagerPath, kManager, "Reload",
                                    busError.get(), &reply, "");
    MessagePtr owned(reply);
    return result < 0 ? -result : 0;
  }

  int LoadUnit(const std::string& unitName, std::string& path) {
    if (!m_bus) return ENOTCONN;
    BusError busError;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(m_bus.get(), kSystemd, kManagerPath, kManager, "LoadUnit",
                                    busError.get(), &reply, "s", unitName.c_str());
    MessagePtr owned(reply);
    if (result < 0) return -result;
    const char* objectPath = nullptr;
    result = sd_bus_message_read(reply, "o", &objectPath);
    if (result < 0) return -result;
    // `objectPath` points into the reply, which is released on return, so the text has to be
    // copied out.
    path = objectPath;
    return 0;
  }

  int GetText(const std::string& path, const char* interface, const char* name,
              std::string& value) {
    BusError busError;
    char* raw = nullptr;
    int result = sd_bus_get_property_string(m_bus.get(), kSystemd, path.c_str(), interface,
                                            name, busError.get(), &raw);
    TextPtr owned(raw);
    if (result < 0) return -result;
    value = raw != nullptr ? raw : "";
    return 0;
  }

  // The Job property is a pair of job id and object path. systemd reports id 0 when nothing is
  // queued, and that value is passed on as it is; the path is read only to match the signature.
  int GetJob(const std::string& path, uint32_t& jobId) {
    BusError busError;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_get_property(m_bus.get(), kSystemd, path.c_str(), kUnit, "Job",
                                     busError.get(), &reply, "(uo)");
    MessagePtr owned(reply);
    if (result < 0) return -result;
    const char* jobPath = nullptr;
    result = sd_bus_message_read(reply, "(uo)", &jobId, &jobPath);
    return result < 0 ? -result : 0;
  }

  // "replace" is the job mode: a conflicting job already queued is replaced instead of making this
  // call fail. The reply only confirms the queuing, so progress has to be followed through
  // QueryUnit.
  int QueueJob(const char* method, const std::string& unitName) {
    if (!m_bus) return ENOTCONN;
    BusError busError;
    sd_bus_message* reply = nullptr;
    int result = sd_bus_call_method(m_bus.get(), kSystemd, kManagerPath, kManager, method,
                                    busError.get(), &reply, "ss", unitName.c_str(), "replace");
    MessagePtr owned(reply);
    return result < 0 ? -result : 0;
  }

  UnitFileFolder m_folder;
  std::string m_address;
  // Null until Connect is called, which is what the ENOTCONN checks test.
  BusPtr m_bus;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSystemdServiceManager(std::string unitFolder,
                                                          std::string busAddress) {
  return std::make_unique<SystemdServiceManager>(std::move(unitFolder), std::move(busAddress));
}

}  // namespace qv
