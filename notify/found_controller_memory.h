#pragma once

#include <vector>

#include "common/alert_event.h"
#include "console/config_store.h"
#include "controller/controller_channel.h"

namespace qv {

// What the settings remember of the controllers found at the last start,
// so that one that is gone is reported. Stored below "/root/found":
// `count`, and per controller "/root/found/controllerN" (N from 1, in the
// order found) with `port`, `path`, `target`, `vendor`, `product` and
// `revision` (the texts with control bytes shown as \xHH, so that the file
// stays valid XML whatever a device answers).
//
// Threading: called on the service's worker thread at start; the store
// locks itself.
class FoundControllerMemory {
 public:
  explicit FoundControllerMemory(ConfigStore& store) : m_store(store) {}

  // The controllers remembered, in their order; none when nothing is.
  std::vector<ControllerIdentity> Load();
  // Remembers `found` in place of what was remembered.
  void Save(const std::vector<ControllerIdentity>& found);

  // The identities as the store keeps them (texts made printable).
  static ControllerIdentity Stored(ControllerIdentity identity);
  // One "was not found" alert per remembered controller that is not among
  // `found` (same address, vendor, product and revision).
  static std::vector<AlertEvent> MissingAlerts(
      const std::vector<ControllerIdentity>& remembered,
      const std::vector<ControllerIdentity>& found, const AlertTime& now);

 private:
  ConfigStore& m_store;
};

}  // namespace qv
