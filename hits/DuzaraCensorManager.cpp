#include "hits/DuzaraCensorManager.h"

#include <filesystem>
#include <fstream>

#include "config/SettingsUpdateHelper.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/messages/Zuvivu.pb.h"

bool DuzaraCensorManager::load() {
  const std::string path = (std::filesystem::path(resourcesDir_) / DEFAULT_FILE).string();
  std::ifstream in(path, std::ios::binary);
  Zuvivu::PDuzaraSettings settings;
  if (resourcesDir_.empty() || !in || !settings.ParseFromIstream(&in)) {
    ApplicationServices::logger().error("Failed to read the default data redaction settings: " + path);
    return false;
  }
  SettingsUpdateHelper::settingsInitialized(SettingsUpdateHelper::DUZARA);
  return true;
}
