/*
 * Turns numeric source kinds and overwrite strategies into the names of their constants. Both name
 * functions hand their own table to one shared lookup, so a code without a row gives an empty
 * string, not an error.
 */
#include "mig_worker/transfer_codes.h"

namespace fl::mig_worker {
namespace {

// Searches with find because at() would throw on a missing code and operator[] does not compile on
// a const map.
std::string Lookup(const std::map<int32_t, std::string>& table, int32_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

const std::map<int32_t, std::string>& DataSourceTypeMap() {
  using namespace fl::common;  // NOLINT: the constants of the table
  // The map is allocated once and never deleted, so references handed out stay valid even while
  // static objects are destroyed at exit.
  static const auto* const kTable = new std::map<int32_t, std::string>{
      {MIGRATE_FROM_COS_TO_TAV, "MIGRATE_FROM_COS_TO_TAV"},
      {MIGRATE_FROM_OSS_TO_TAV, "MIGRATE_FROM_OSS_TO_TAV"},
      {MIGRATE_FROM_OBS_TO_TAV, "MIGRATE_FROM_OBS_TO_TAV"},
      {MIGRATE_FROM_KODO_TO_TAV, "MIGRATE_FROM_KODO_TO_TAV"},
      {MIGRATE_FROM_FDS_TO_TAV, "MIGRATE_FROM_FDS_TO_TAV"},
      {MIGRATE_FROM_S3_TO_TAV, "MIGRATE_FROM_S3_TO_TAV"},
      {MIGRATE_FROM_KS3_TO_TAV, "MIGRATE_FROM_KS3_TO_TAV"},
      {MIGRATE_FROM_TAV_TO_TAV, "MIGRATE_FROM_TAV_TO_TAV"},
      {MIGRATE_FROM_HTTP_TO_TAV, "MIGRATE_FROM_HTTP_TO_TAV"},
      {MIGRATE_FROM_TOS_TO_TAV, "MIGRATE_FROM_TOS_TO_TAV"},
  };
  return *kTable;
}

std::string DataSourceTypeName(int32_t src_type) { return Lookup(DataSourceTypeMap(), src_type); }

const std::map<int32_t, std::string>& StrategyTypeMap() {
  using namespace fl::common;  // NOLINT
  static const auto* const kTable = new std::map<int32_t, std::string>{
      {FORCE_OVERWRITE, "FORCE_OVERWRITE"},
      {KEEP_DESTINATION, "KEEP_DESTINATION"},
      {KEEP_NEWER, "KEEP_NEWER"},
  };
  return *kTable;
}

std::string StrategyTypeName(int32_t strategy) { return Lookup(StrategyTypeMap(), strategy); }

}  // namespace fl::mig_worker
