#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/process/restart_watch.h"
#include "update/administrator_install.h"
#include "update/bundle_installer.h"

namespace orvel {

// What the restart after an installed update knows: the bundle, the running executable, what
// the installation kept and, where root installed, root's installation still waiting for the
// verdict.
struct UpdateRestart {
  std::filesystem::path bundle;
  std::filesystem::path executable;
  InstalledUpdate installed;
  std::shared_ptr<AdministratorInstallation> administrator;
  std::string version;
};

// The restart plan of an update: the old process starts the new release and watches it. When it
// runs, the previous bundle goes (root removes its own); when it does not come up, the previous
// bundle is put back (by root, through a second administrator step, where root installed) and
// started again. `log` receives each outcome's line.
RestartPlan update_restart_plan(const UpdateRestart& restart,
                                std::function<void(const std::string&)> log);

}  // namespace orvel
