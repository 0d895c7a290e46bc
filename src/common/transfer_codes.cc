#include "common/transfer_codes.h"

#include <cctype>

namespace fl::common {

const std::map<std::string, int32_t, std::less<>>& CloudType() {
  static const auto* const kTable = new std::map<std::string, int32_t, std::less<>>{
      {"COS", MIGRATE_FROM_COS_TO_TAV},   {"OSS", MIGRATE_FROM_OSS_TO_TAV},
      {"OBS", MIGRATE_FROM_OBS_TO_TAV},   {"KODO", MIGRATE_FROM_KODO_TO_TAV},
      {"FDS", MIGRATE_FROM_FDS_TO_TAV},   {"S3", MIGRATE_FROM_S3_TO_TAV},
      {"KS3", MIGRATE_FROM_KS3_TO_TAV},   {"TAV", MIGRATE_FROM_TAV_TO_TAV},
      {"HTTP", MIGRATE_FROM_HTTP_TO_TAV}, {"TOS", MIGRATE_FROM_TOS_TO_TAV},
  };
  return *kTable;
}

int32_t CloudTypeOf(std::string_view provider) {
  std::string upper(provider);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto& table = CloudType();
  auto it = table.find(upper);
  return it == table.end() ? 0 : it->second;
}

}  // namespace fl::common
