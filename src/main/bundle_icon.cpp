/*
 * Works out the icon folder of the running executable's bundle and registers it with the toolkit,
 * doing nothing when there is no such folder.
 */
#include "main/bundle_icon.h"

#include <system_error>

#include "update/bundle_installer.h"

namespace orvel {

std::optional<std::filesystem::path> bundle_icon_folder(const std::filesystem::path& executable) {
  auto bundle = bundle_path_from_executable(executable);
  if (!bundle) {
    return std::nullopt;
  }
  return *bundle / "Contents" / "Resources" / "icons";
}

void offer_bundle_icon(const AppHandle& app) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return;
  }
  // The path is only put together above, never looked up, so its existence is tested here; passing
  // the error code keeps a failed lookup from throwing.
  if (std::optional<std::filesystem::path> folder = bundle_icon_folder(exe);
      folder && std::filesystem::is_directory(*folder, error)) {
    app.add_icon_folder(folder->string());
  }
}

}  // namespace orvel
